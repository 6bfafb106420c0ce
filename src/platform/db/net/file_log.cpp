// The file implementation of CommitLog (commit_log.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/db/net/commit_log.h"
#include "platform/db/net/protocol.h"
#include "platform/db/tree.h"

namespace kv::db::net {

namespace fs = std::filesystem;

// Table-driven CRC-32 with the reflected polynomial, one table step per byte; the table is built
// at compile time. Empty input gives 0, and the text "123456789" gives 0xCBF43926. Log files on
// disk hold these sums, so a change here makes existing records fail their check.
uint32_t Crc32(const void* data, size_t size) {
  static constexpr auto kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

namespace {

// A record is framed by its payload length and the payload's CRC, four bytes each, then the JSON
// text.
constexpr size_t kHeaderBytes = 8;
constexpr uint32_t kMaxRecordBytes = 1u << 30;

// Writes the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
// GetU32 reverses it, and its cast to unsigned char stops bytes from 0x80 up being sign-extended.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// write may take fewer bytes than asked: if it takes 60 of 100, the loop goes on with the other
// 40. A signal interruption is retried; on false, errno still tells the cause for Errno.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Syncing a file does not by itself make its directory entry durable, so a created or renamed file
// needs this too. It is best effort: a folder that cannot be opened is skipped silently.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Twenty digits hold the largest uint64_t, so names sort in number order, as in
// log-00000000000000000501.kvl.
std::string NumberName(const char* prefix, uint64_t n, const char* suffix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%020llu%s", prefix, static_cast<unsigned long long>(n), suffix);
  return buf;
}

// "<prefix><digits><suffix>" -> the number, or false.
bool ParseName(const std::string& name, const std::string& prefix, const std::string& suffix, uint64_t& n) {
  // The length test demands at least one character between prefix and suffix. A leftover
  // "snapshot-....json.tmp" fails the suffix test, so a half-written snapshot is not picked up.
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 20 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
  n = std::stoull(digits);
  return true;
}

// A dispatch for replaying into the store: completions are kept and run by the caller.
struct ReplayQueue {
  std::mutex mu;
  std::vector<Task> tasks;
  Dispatch MakeDispatch() {
    Dispatch d;
    d.post_main = [this](Task t) {
      std::lock_guard<std::mutex> lock(mu);
      tasks.push_back(std::move(t));
    };
    d.post_worker = d.post_main;
    d.now_ms = [] { return WallNowMs(); };
    return d;
  }
  void Run() {
    std::vector<Task> batch;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Tasks run after the lock is released, so a task may post another one; that one waits for
      // the next Run.
      batch.swap(tasks);
    }
    for (auto& t : batch) t();
  }
};

// Commits reach Observe, which frames them into pending_; one writer thread takes whatever has
// gathered, writes and syncs it, then raises durable_ and runs the callback. Recover must succeed
// before anything is logged, because it installs the observer and starts the writer.
class FileLog : public CommitLog {
 public:
  explicit FileLog(FileLogOptions options) : options_(std::move(options)) {}
  ~FileLog() override { Close(); }

  bool Recover(EmbeddedStore& store, std::string* error) override;
  uint64_t Appended() const override { return appended_.load(); }
  uint64_t Durable() const override { return durable_.load(); }
  void SetDurableCallback(std::function<void(uint64_t)> cb) override {
    std::lock_guard<std::mutex> lock(mu_);
    on_durable_ = std::move(cb);
  }
  void Close() override;
  std::vector<std::string> TakeLogLines() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  // Under the store's lock.
  void Observe(const std::vector<CommittedWrite>& writes);
  void WriterLoop();
  bool OpenSegment(uint64_t first, std::string* error);
  void Snapshot();
  // Reads one log file; applies records after `after`. False on a bad record that is
  // not a torn tail; *last gets the last record number seen.
  bool ReplayFile(const fs::path& file, bool is_last, uint64_t after, uint64_t& last, std::string* error);
  bool ApplyRecord(const Json& record, std::string* error);

  FileLogOptions options_;
  // Not owned: the store must stay alive until Close has detached the observer.
  EmbeddedStore* store_ = nullptr;
  std::shared_ptr<ReplayQueue> replay_ = std::make_shared<ReplayQueue>();
  Database replay_db_{nullptr};

  // Number of the newest commit queued, while durable_ is the newest one on disk. Both are atomic
  // so that they can be read without mu_.
  std::atomic<uint64_t> appended_{0};
  std::atomic<uint64_t> durable_{0};

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  // Framed records waiting for the writer, whose last number is pending_last_.
  std::string pending_;
  uint64_t pending_last_ = 0;
  size_t pending_records_ = 0;
  bool stop_ = false;
  // Once set it stays set: later batches are discarded and durable_ stops moving.
  bool failed_ = false;
  std::function<void(uint64_t)> on_durable_;
  std::vector<std::string> lines_;

  // Writer thread only.
  int fd_ = -1;
  uint64_t segment_first_ = 0;
  uint64_t records_since_snapshot_ = 0;
  uint64_t bytes_since_snapshot_ = 0;
  std::thread writer_;
  bool closed_ = false;
};

// Applies one record through the admin connection: a single write as SetValue, several as one
// UpdateChildren from the root, so they go in together as they were committed. The callback refers
// to the local result, which Run must fill before this method returns.
bool FileLog::ApplyRecord(const Json& record, std::string* error) {
  const Json& w = record["w"];
  if (!w.is_array() || w.empty()) {
    *error = "record without writes";
    return false;
  }
  std::optional<Error> result;
  auto done = [&result](const Error& e) { result = e; };
  if (w.size() == 1) {
    if (!w[0].is_array() || w[0].size() != 2 || !w[0][0].is_string()) {
      *error = "malformed write in record";
      return false;
    }
    replay_db_.Ref(w[0][0].get<std::string>()).SetValue(w[0][1], done);
  } else {
    Json update = Json::object();
    for (const auto& one : w) {
      if (!one.is_array() || one.size() != 2 || !one[0].is_string()) {
        *error = "malformed write in record";
        return false;
      }
      update[one[0].get<std::string>()] = one[1];
    }
    replay_db_.Root().UpdateChildren(update, done);
  }
  replay_->Run();
  if (!result) {
    *error = "replayed write did not complete";
    return false;
  }
  if (*result) {
    *error = "replayed write refused: " + result->message;
    return false;
  }
  return true;
}

bool FileLog::ReplayFile(const fs::path& file, bool is_last, uint64_t after, uint64_t& last, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot read " + file.string();
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  size_t off = 0;
  while (off < data.size()) {
    std::string bad;
    uint32_t len = 0;
    // This test comes first so that the subtraction in the length test below cannot wrap. With 20
    // bytes left and a length of 13, only 12 payload bytes remain and the record counts as cut
    // short.
    if (data.size() - off < kHeaderBytes) {
      bad = "record header cut short";
    } else {
      len = GetU32(data.data() + off);
      uint32_t crc = GetU32(data.data() + off + 4);
      if (len > kMaxRecordBytes || data.size() - off - kHeaderBytes < len) {
        bad = "record cut short";
      } else if (Crc32(data.data() + off + kHeaderBytes, len) != crc) {
        bad = "record check failed";
      }
    }
    Json record;
    if (bad.empty()) {
      record = Json::parse(data.begin() + static_cast<long>(off + kHeaderBytes),
                           data.begin() + static_cast<long>(off + kHeaderBytes + len), nullptr, false);
      if (record.is_discarded() || !record.is_object() || !record["n"].is_number_unsigned()) bad = "record unreadable";
    }
    if (!bad.empty()) {
      // A crash in mid-write can leave a broken record only at the end of the newest file; in an
      // older file it means lost data, so recovery fails.
      if (!is_last) {
        *error = bad + " in " + file.string() + " at offset " + std::to_string(off) + ", before the last log file";
        return false;
      }
      Say("durable log: torn record at the end of " + file.filename().string() + " (offset " + std::to_string(off) +
          ", " + bad + ") ignored");
      // The tail has to go now: new records may be put in a later file, and on the next start this
      // one would no longer be last and its torn record would be an error.
      if (::truncate(file.c_str(), static_cast<off_t>(off)) != 0) {
        *error = Errno("cannot cut the torn tail of " + file.string());
        return false;
      }
      return true;
    }
    uint64_t n = record["n"].get<uint64_t>();
    // last carries over from file to file, so numbers must rise across the whole log; 0 means no
    // record has been read yet.
    if (n <= last && last != 0) {
      *error = "record numbers go back in " + file.string();
      return false;
    }
    last = n;
    // Records up to the snapshot's number still pass the checks but are not applied again.
    if (n > after && !ApplyRecord(record, error)) {
      *error = "record " + std::to_string(n) + ": " + *error;
      return false;
    }
    off += kHeaderBytes + len;
  }
  return true;
}

bool FileLog::Recover(EmbeddedStore& store, std::string* error) {
  store_ = &store;
  std::error_code ec;
  fs::create_directories(options_.dir, ec);
  if (ec) {
    *error = "cannot create " + options_.dir + ": " + ec.message();
    return false;
  }
  std::vector<std::pair<uint64_t, fs::path>> snapshots, segments;
  for (const auto& e : fs::directory_iterator(options_.dir, ec)) {
    uint64_t n = 0;
    std::string name = e.path().filename().string();
    if (ParseName(name, "snapshot-", ".json", n)) snapshots.emplace_back(n, e.path());
    if (ParseName(name, "log-", ".kvl", n)) segments.emplace_back(n, e.path());
  }
  // Reverse iterators put the newest snapshot first, while segments stay oldest first for replay.
  std::sort(snapshots.rbegin(), snapshots.rend());
  std::sort(segments.begin(), segments.end());

  replay_db_ = store.ConnectAdmin(replay_->MakeDispatch());
  uint64_t snap_n = 0;
  for (const auto& [n, path] : snapshots) {
    std::ifstream in(path, std::ios::binary);
    Json j = Json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("tree")) {
      Say("durable log: snapshot " + path.filename().string() + " unreadable, trying an older one");
      continue;
    }
    std::string err;
    // A snapshot is replayed as one write to the root path. Its number comes from the file name; a
    // snapshot that parses but is refused ends recovery, with no older one tried.
    if (!ApplyRecord(Json{{"w", Json::array({Json::array({"", j["tree"]})})}}, &err)) {
      *error = "snapshot " + path.string() + ": " + err;
      return false;
    }
    snap_n = n;
    break;
  }
  uint64_t last = 0;
  size_t replayed_files = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    // A segment ends where the next one starts. With snapshot 520 and segments 1 and 501, the
    // first is skipped since 501 <= 521, and the second is read with records up to 520 passed
    // over.
    if (i + 1 < segments.size() && segments[i + 1].first <= snap_n + 1) continue;  // wholly in the snapshot
    if (!ReplayFile(segments[i].second, i + 1 == segments.size(), snap_n, last, error)) return false;
    ++replayed_files;
  }
  replay_db_.Close();
  replay_db_ = Database(nullptr);
  // The snapshot can be ahead of the log, since it may hold commits not yet written when it was
  // taken. With snapshot 520 and a log ending at 510, numbering goes on at 521.
  uint64_t top = std::max(last, snap_n);
  appended_ = top;
  durable_ = top;
  Say("durable log: recovered " + options_.dir + " up to record " + std::to_string(top) +
      (snap_n ? " (snapshot " + std::to_string(snap_n) + ")" : std::string()) + ", " +
      std::to_string(replayed_files) + " log file(s) replayed" + (options_.fsync ? "" : "; fsync is off"));
  if (!OpenSegment(top + 1, error)) return false;
  // Installed only after replay, or the replayed writes would be logged a second time.
  store.SetCommitObserver([this](const std::vector<CommittedWrite>& w) { Observe(w); });
  writer_ = std::thread([this] { WriterLoop(); });
  return true;
}

// Switches the writer to a file named after the first record it will hold. Appending matters: a
// restart with no new records reopens the same name.
bool FileLog::OpenSegment(uint64_t first, std::string* error) {
  if (fd_ >= 0) {
    if (options_.fsync) ::fdatasync(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  std::string path = (fs::path(options_.dir) / NumberName("log-", first, ".kvl")).string();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    if (error) *error = Errno("cannot open " + path);
    return false;
  }
  segment_first_ = first;
  if (options_.fsync) SyncDir(options_.dir);
  return true;
}

void FileLog::Observe(const std::vector<CommittedWrite>& writes) {
  // Taken outside mu_, so unique numbers rely on the store's lock letting one commit through at a
  // time. The JSON is also built before mu_ is taken, which keeps the writer's wait short.
  uint64_t n = appended_.load() + 1;
  std::string payload = "{\"n\":" + std::to_string(n) + ",\"w\":[";
  for (size_t i = 0; i < writes.size(); ++i) {
    if (i) payload += ',';
    payload += '[';
    payload += Dump(Json(tree::Join(*writes[i].segs)));
    payload += ',';
    payload += writes[i].value ? Dump(*writes[i].value) : std::string("null");
    payload += ']';
  }
  payload += "]}";
  std::lock_guard<std::mutex> lock(mu_);
  PutU32(pending_, static_cast<uint32_t>(payload.size()));
  PutU32(pending_, Crc32(payload.data(), payload.size()));
  pending_ += payload;
  pending_last_ = n;
  ++pending_records_;
  appended_.store(n);
  cv_.notify_one();
}

void FileLog::WriterLoop() {
  for (;;) {
    std::string batch;
    uint64_t last = 0;
    size_t records = 0;
    std::function<void(uint64_t)> cb;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The wait also ends on stop, but the thread leaves only when nothing is pending, so Close
      // loses no queued record.
      cv_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, nothing left
      // One write and one sync cover all that gathered meanwhile: if records 7 to 9 arrive while 6
      // is syncing, the next round reports 9 once.
      batch.swap(pending_);
      last = pending_last_;
      records = pending_records_;
      pending_records_ = 0;
      // The batch was already taken, so after a failure pending_ does not grow and Close can still
      // finish.
      if (failed_) continue;
      cb = on_durable_;
    }
    bool ok = WriteAll(fd_, batch.data(), batch.size());
    if (ok && options_.fsync) ok = ::fdatasync(fd_) == 0;
    if (!ok) {
      // Say locks mu_ itself, so it has to run before the lock below.
      Say(Errno("durable log: writing the log failed; acknowledgements stop until the server restarts"));
      std::lock_guard<std::mutex> lock(mu_);
      failed_ = true;
      continue;
    }
    // Stored before the callback, which may read Durable(). The callback runs without mu_, so it
    // can call methods that take that lock.
    durable_.store(last);
    if (cb) cb(last);
    records_since_snapshot_ += records;
    bytes_since_snapshot_ += batch.size();
    if (records_since_snapshot_ >= options_.snapshot_every_records ||
        bytes_since_snapshot_ >= options_.snapshot_every_bytes) {
      Snapshot();
    }
  }
}

// Runs on the writer thread between batches: commits go on queueing, but none becomes durable
// until it returns. The counters are reset first, so a failed attempt is retried only after
// another full interval.
void FileLog::Snapshot() {
  records_since_snapshot_ = 0;
  bytes_since_snapshot_ = 0;
  uint64_t old_first = segment_first_;
  std::string err;
  // Records not yet written go to the new file; every record in the older files is
  // at most Durable(), which is at most the snapshot's number.
  if (!OpenSegment(durable_.load() + 1, &err)) {
    Say("durable log: " + err);
    return;
  }
  // Read before the tree, so the tree holds at least commits up to n. A later commit that slips in
  // is simply replayed over it; the other order could claim a commit the tree lacks.
  uint64_t n = appended_.load();
  Json tree = store_->Read("");
  std::string text = Dump(Json{{"n", n}, {"tree", std::move(tree)}});
  fs::path dir(options_.dir);
  fs::path final_path = dir / NumberName("snapshot-", n, ".json");
  // The text is written and, with fsync on, synced under a temporary name; the rename then puts it
  // in place in one step. On failure the older files stay, so recovery still has them.
  fs::path tmp = dir / (final_path.filename().string() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size()) && (!options_.fsync || ::fsync(fd) == 0);
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  if (ok) fs::rename(tmp, final_path, ec);
  if (!ok || ec) {
    Say(Errno("durable log: writing snapshot " + final_path.filename().string() + " failed"));
    fs::remove(tmp, ec);
    return;
  }
  // The new name must be on disk before the files it replaces are deleted.
  if (options_.fsync) SyncDir(options_.dir);
  size_t dropped = 0;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    uint64_t m = 0;
    std::string name = e.path().filename().string();
    // Segments are judged by old_first, not n. With old_first 1, a new segment 501 and snapshot
    // 520, segment 1 goes but 501 stays, as it will receive record 521.
    if ((ParseName(name, "log-", ".kvl", m) && m <= old_first) || (ParseName(name, "snapshot-", ".json", m) && m < n)) {
      std::error_code rm;
      fs::remove(e.path(), rm);
      ++dropped;
    }
  }
  Say("durable log: snapshot at record " + std::to_string(n) + ", " + std::to_string(dropped) + " older file(s) dropped");
}

void FileLog::Close() {
  if (closed_) return;
  closed_ = true;
  // Detached first, so that no commit queues a record after the writer has gone, and because the
  // observer holds a pointer to this object.
  if (store_) store_->SetCommitObserver({});
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without holding mu_, which the writer needs to drain pending_. Only after that may this
  // thread touch fd_.
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) {
    if (options_.fsync) ::fdatasync(fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace

std::shared_ptr<CommitLog> OpenFileLog(FileLogOptions options) { return std::make_shared<FileLog>(std::move(options)); }

}  // namespace kv::db::net
