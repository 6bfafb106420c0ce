#pragma once
// Durability of the store behind the database server: every commit becomes one record
// of an append-only log, written in batches (group commit: one write and one fsync cover
// every record that arrived while the previous batch was being written). Now and then
// the whole tree is written as a snapshot and the log before it is dropped.
//
// Sequence numbers. Records are numbered from 1 in commit order. Appended() is the
// number of the last record handed to the log (under the store's lock, so a frame made
// after a commit is stamped with a number at least that commit's); Durable() is the last
// one on disk (or written to the file when fsync is off). The server holds every frame
// until Durable() reaches its stamp, so a write is acknowledged, and its events are
// sent, only after its batch is on disk.
//
// Records hold the values after the commit (not the operations), so replaying a suffix
// of the log on a tree that already holds part of it gives the same tree: a snapshot
// taken while commits go on is consistent with any record number not after the moment
// the snapshot was started.
//
// The interface keeps storage out of the server: the file log below is one
// implementation; a log in a database table can take its place.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/embedded.h"

namespace kv::db::net {

class CommitLog {
 public:
  virtual ~CommitLog() = default;
  // Loads the last snapshot and replays the log into store (an empty store), then
  // observes its commits. False with a message when the stored state cannot be read.
  virtual bool Recover(EmbeddedStore& store, std::string* error) = 0;
  virtual uint64_t Appended() const = 0;
  virtual uint64_t Durable() const = 0;
  // Called from the log's thread each time Durable() moves on.
  virtual void SetDurableCallback(std::function<void(uint64_t durable)> cb) = 0;
  // Stops observing, writes what is pending, stops the log's thread. Idempotent.
  virtual void Close() = 0;
  // Lines for the server's log (recovery, torn tails, snapshots, write failures).
  virtual std::vector<std::string> TakeLogLines() = 0;
};

struct FileLogOptions {
  std::string dir;                         // created when missing
  bool fsync = true;                       // off: written to the file only (tests)
  uint64_t snapshot_every_records = 200000;
  uint64_t snapshot_every_bytes = 256ull << 20;
};

// Files in dir: log-<first record>.kvl (records: u32 length, u32 CRC-32 of the payload,
// payload = JSON {"n": number, "w": [[path, stored value or null], ...]}) and
// snapshot-<record>.json (the tree in read-back form as of that record, written to a
// temporary name, synced and renamed). On recovery a record cut short or failing its
// check at the end of the last log file is a torn tail: it is cut off and said so in
// the log lines; such a record anywhere else stops the recovery with an error.
std::shared_ptr<CommitLog> OpenFileLog(FileLogOptions options);

// CRC-32 (IEEE 802.3) of data, for the record check.
uint32_t Crc32(const void* data, size_t size);

}  // namespace kv::db::net
