/*
 * Database write listeners drive most of this code. A first message that a user writes into their
 * own peer entry is checked and moved into a message list shared by both users. The arrival of a
 * message in that list then updates both entries and the recipient's unread count. Further
 * listeners keep the list of support threads current and copy table offers to the users who asked
 * for notifications, and a timed sweep removes old copies. Start registers the listeners, Rescan
 * finds first messages still waiting, and Tick has to be called repeatedly for the sweep to run.
 */
#include "server/peer_chats.h"

#include <openssl/evp.h>

#include <cstdio>
#include <vector>

#include "platform/db/database.h"
#include "platform/schema.h"
#include "server/reads.h"

namespace kv::server {

namespace {

namespace sch = kv::schema;
namespace chat = kv::schema::chat;
namespace entry = kv::schema::peer_entry;

std::string S(std::string_view v) { return std::string(v); }

// Shortens instead of refusing: an overlong name loses its tail, whereas overlong text makes
// TextOf reject the whole message.
std::string Clip(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// A user's text message as the server keeps it, or nullopt for anything else.
struct TextMessage {
  std::string author, to, name, mob, text;
  int64_t ts = 0;
  int64_t type = chat::kUserText;
  std::string peer_name;  // pn2 of a first message: the name the author knows the peer by
};

// Only a usable author key and a non-empty text within kMaxText are required. The rest falls back
// to defaults: a missing type counts as a user's text, and a missing time becomes 0, which FanOut
// and SupportMessage replace with the server's clock.
std::optional<TextMessage> TextOf(const Json& m) {
  if (!m.is_object()) return std::nullopt;
  auto author = StringMember(m, S(chat::kUid1));
  auto text = StringMember(m, S(chat::kCustomText));
  if (!author || !SafeKey(*author) || !text || text->empty() || text->size() > PeerChats::kMaxText)
    return std::nullopt;
  TextMessage t;
  t.author = *author;
  t.text = *text;
  t.to = StringMember(m, S(chat::kUid2)).value_or("");
  t.name = Clip(StringMember(m, S(chat::kUserName)).value_or(""), 64);
  t.mob = Clip(StringMember(m, S(chat::kMobile)).value_or(""), 20);
  t.peer_name = Clip(StringMember(m, S(chat::kName2)).value_or(""), 64);
  t.ts = IntMember(m, S(chat::kTimestamp)).value_or(0);
  t.type = IntMember(m, S(chat::kType)).value_or(chat::kUserText);
  return t;
}

// An entry object to build on: the current one when the chat is already in it, else a
// fresh one keeping only the read mark (a first message written there is replaced).
Json EntryBase(const Json& cur) {
  if (cur.is_object() && StringMember(cur, S(entry::kChat))) return cur;
  Json e = Json::object();
  if (auto r = IntMember(cur, S(entry::kRead))) e[S(entry::kRead)] = *r;
  return e;
}

}  // namespace

PeerChats::PeerChats(std::shared_ptr<ServerContext> ctx) : ctx_(std::move(ctx)) {}

// Sorting the two ids first gives both users the same chat: ("u2", "u1") and ("u1", "u2") both
// hash "u1\nu2". The newline keeps pairs such as "ab", "c" and "a", "bc" apart. The id is the
// first 16 bytes of the SHA-256 digest, written as 32 hex digits.
std::string PeerChats::ChatId(const std::string& a, const std::string& b) {
  const std::string& lo = a < b ? a : b;
  const std::string& hi = a < b ? b : a;
  std::string text = lo + "\n" + hi;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < 16 && i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

void PeerChats::Start() {
  // Each listener holds a shared_ptr to this object, so it stays alive as long as they do. The
  // object must already be owned by a shared_ptr here, which rules out calling Start from the
  // constructor.
  auto self = shared_from_this();
  ctx_->OnWrite(sch::PeerEntryPath("{uid}", "{peer}"), [self](const kv::db::Change& c) {
    // Only a first message (no chat in the entry yet) starts anything.
    if (!c.after.is_object() || StringMember(c.after, S(entry::kChat))) return;
    // An entry with neither text nor author, for example one holding just a read mark, is not a
    // message; passing it on would make StartChat refuse and delete it.
    if (!c.after.contains(S(chat::kCustomText)) && !c.after.contains(S(chat::kUid1))) return;
    self->StartChat(c.params.at("uid"), c.params.at("peer"), c.after);
  });
  ctx_->OnWrite(sch::PeerChatMessagesPath("{id}") + "/{key}", [self](const kv::db::Change& c) {
    // Only newly created messages count. An edit or a deletion must not raise the unread count
    // again.
    if (c.before.is_null() && c.after.is_object()) self->FanOut(c.params.at("id"), c.params.at("key"), c.after);
  });
  ctx_->OnWrite(sch::SupportThreadPath("{uid}") + "/{key}", [self](const kv::db::Change& c) {
    // SupportMessage writes its list under this key, beside the users' threads, so those writes
    // must not be taken for a user's messages.
    if (c.params.at("uid") == sch::support::kList) return;
    if (c.before.is_null() && c.after.is_object()) self->SupportMessage(c.params.at("uid"), c.after);
  });
  ctx_->OnWrite(sch::ChatMessagesPath("{room}") + "/{key}", [self](const kv::db::Change& c) {
    if (c.before.is_null() && c.after.is_object()) self->CopyOffer(c.params.at("room"), c.params.at("key"), c.after);
  });
}

// Reads the whole users tree for first messages still lying in entries without a chat. Entries
// that have one are passed over, because StartChat pushes a new key on every call and would store
// the message again.
void PeerChats::Rescan() {
  auto self = shared_from_this();
  ReadPaths(ctx_, {S(sch::kUsers)}, [self](const PathValues& v) {
    const Json& users = v[0].value;
    if (!users.is_object()) return;
    for (auto u = users.begin(); u != users.end(); ++u) {
      const Json& list = Member(Member(u.value(), S(sch::user::kPeerChats)), S(sch::peer_chats::kList));
      if (!list.is_object()) continue;
      for (auto e = list.begin(); e != list.end(); ++e)
        if (e.value().is_object() && !StringMember(e.value(), S(entry::kChat)) &&
            e.value().contains(S(chat::kCustomText)))
          self->StartChat(u.key(), e.key(), e.value());
    }
  });
}

void PeerChats::StartChat(const std::string& uid, const std::string& peer, const Json& first) {
  auto msg = TextOf(first);
  std::string why;
  // The first failing test gives the reason, and the null test on msg has to come before the tests
  // that read it. A chat with oneself is refused because it would have a single member, while
  // FanOut needs two.
  if (!SafeKey(peer) || peer == uid) why = "not another user";
  else if (!msg) why = "not a text message";
  else if (msg->author != uid) why = "the author is not the entry's user";
  else if (!msg->to.empty() && msg->to != peer) why = "addressed to another user";
  else if (msg->type != chat::kUserText) why = "not a user's message";
  if (!why.empty()) {
    ctx_->Log("person-to-person chat refused for " + uid + " -> " + peer + ": " + why);
    // Removes the whole entry, read mark included, so that a later Rescan does not meet the
    // refused message again.
    ctx_->Ref(sch::PeerEntryPath(uid, peer)).RemoveValue();
    return;
  }
  std::string id = ChatId(uid, peer);
  std::string list = sch::PeerChatMessagesPath(id);
  // Built afresh from the checked fields, so other members of the phone's record are not carried
  // over. The time is the server's, whatever the author wrote.
  Json stored = {{S(chat::kTimestamp), ctx_->Now()}, {S(chat::kType), chat::kUserText}, {S(chat::kUid1), uid},
                 {S(chat::kUid2), peer},            {S(chat::kUserName), msg->name},     {S(chat::kCustomText), msg->text}};
  if (!msg->mob.empty()) stored[S(chat::kMobile)] = msg->mob;
  if (!msg->peer_name.empty()) stored[S(chat::kName2)] = msg->peer_name;
  std::string key = ctx_->Ref(list).Push().Key();
  std::string members = sch::Path({sch::kPeerChatNodes, id, sch::peer_chat::kMembers});
  // Members and message go in one update because the message triggers FanOut, which reads the
  // members and skips a message whose author is not among them.
  Json update = {{members + "/" + uid, true}, {members + "/" + peer, true}, {list + "/" + key, stored}};
  ctx_->Ref("").UpdateChildren(update);
}

// Handles first and later messages alike. The recipient is taken from the chat's member list, not
// from the uid2 in the message.
void PeerChats::FanOut(const std::string& chat_id, const std::string& key, const Json& message) {
  auto msg = TextOf(message);
  if (!msg) return ctx_->Log("person-to-person message " + chat_id + "/" + key + " skipped: not a text message");
  auto self = shared_from_this();
  std::string members = sch::Path({sch::kPeerChatNodes, chat_id, sch::peer_chat::kMembers});
  ReadPaths(ctx_, {members}, [self, chat_id, key, msg = *msg](const PathValues& v) {
    const Json& u = v[0].value;
    // With exactly two members, one of them the author, the loop below is certain to find the
    // recipient.
    if (!u.is_object() || u.size() != 2 || !u.contains(msg.author))
      return self->ctx_->Log("person-to-person message " + chat_id + "/" + key + " skipped: author not in the chat");
    std::string to;
    for (auto it = u.begin(); it != u.end(); ++it)
      if (it.key() != msg.author) to = it.key();
    std::string cid = sch::PeerChatMessagesPath(chat_id);
    int64_t ts = msg.ts > 0 ? msg.ts : self->ctx_->Now();
    // True unless the entry already shows something newer, so a message handled late does not
    // replace the latest text. With an entry at 500, a message of 400 leaves it alone, while 500
    // or 600 replaces it.
    auto later = [ts](const Json& e) { return IntMember(e, S(entry::kTime)).value_or(0) <= ts; };
    // The sender's entry: its own message is read.
    self->ctx_->Ref(sch::PeerEntryPath(msg.author, to)).RunTransaction([=](const Json& cur) -> std::optional<Json> {
      Json e = EntryBase(cur);
      // The sender's name for the peer is filled in only while the entry has none; later messages
      // do not overwrite it.
      if (!StringMember(e, S(entry::kName)) && !msg.peer_name.empty()) e[S(entry::kName)] = msg.peer_name;
      if (!e.contains(S(entry::kName))) e[S(entry::kName)] = "";
      e[S(entry::kChat)] = cid;
      if (later(e)) {
        e[S(entry::kTime)] = ts;
        e[S(entry::kText)] = msg.text;
      }
      // The read mark only moves forward: a mark of 500 stays at 500 for a message of 400.
      e[S(entry::kRead)] = std::max(IntMember(e, S(entry::kRead)).value_or(0), ts);
      return e;
    });
    // The recipient's entry takes the sender's name from every message, but keeps a known mobile
    // number when the message has none. Its read mark is left as it was, since the recipient has
    // not read this message.
    self->ctx_->Ref(sch::PeerEntryPath(to, msg.author)).RunTransaction([=](const Json& cur) -> std::optional<Json> {
      Json e = EntryBase(cur);
      e[S(entry::kChat)] = cid;
      e[S(entry::kName)] = msg.name;
      if (!msg.mob.empty() || !e.contains(S(entry::kMobile))) e[S(entry::kMobile)] = msg.mob;
      if (later(e)) {
        e[S(entry::kTime)] = ts;
        e[S(entry::kText)] = msg.text;
      }
      return e;
    });
    self->ctx_->Ref(sch::UserMember(to, sch::Join(sch::user::kPeerChats, sch::peer_chats::kUnread)))
        .RunTransaction([](const Json& cur) -> std::optional<Json> {
          // A missing or negative count is treated as 0, so absent and -3 both become 1, and 4
          // becomes 5.
          int64_t n = AsInt(cur).value_or(0);
          return Json(std::max<int64_t>(n, 0) + 1);
        });
  });
}

void PeerChats::SupportMessage(const std::string& uid, const Json& message) {
  auto msg = TextOf(message);
  // Only the thread owner's own messages move the thread in the list; one by another author or of
  // another type leaves it unchanged.
  if (!msg || msg->type != chat::kUserText || msg->author != uid) return;
  namespace sp = sch::support;
  std::string list = sch::Join(sch::kSupportThreads, sp::kList);
  int64_t ts = msg->ts > 0 ? msg->ts : ctx_->Now();
  // The row carries the message's own time where it has one, while the change mark takes the
  // server's clock.
  ctx_->Ref(list).UpdateChildren({{S(sp::kChats) + "/" + uid, {{S(sp::kName), msg->name}, {S(sp::kTime), ts}}},
                                  {S(sp::kChanged), ctx_->Now()}});
}

std::optional<Json> PeerChats::NotificationReference(const std::string& uid, const std::string& body,
                                                     std::string* why) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so ends in the refusal below.
  Json j = Json::parse(body, nullptr, false);
  std::string reason;
  if (uid.empty() || !SafeKey(uid)) reason = "not signed in";
  else if (!j.is_object()) reason = "the body is not a JSON object";
  else if (StringMember(j, "userId").value_or("") != uid) reason = "userId is not the signed-in user";
  if (!reason.empty()) {
    if (why) *why = reason;
    ctx_->Log("notification reference refused: " + reason);
    return std::nullopt;
  }
  // Asking for the reference is what subscribes the user: CopyOffer sends offers to the keys found
  // here.
  ctx_->Ref(sch::Join(sch::kNotificationSubscribers, uid)).SetValue(ctx_->Now());
  return Json{{"reference", sch::NotificationPath(uid)}};
}

void PeerChats::CopyOffer(const std::string& room, const std::string& key, const Json& offer) {
  // Only users' table offers are notified; admin messages stay in their room.
  if (IntMember(offer, S(chat::kType)).value_or(chat::kUserText) != chat::kUserText) return;
  auto author = StringMember(offer, S(chat::kUid1));
  if (!author || !SafeKey(key) || !SafeKey(room)) return;
  static const char* const kCopied[] = {"timestamp", "amount", "gameMode", "type", "uid1", "userName", "mob"};
  Json copy = Json::object();
  for (const char* m : kCopied)
    if (offer.contains(m)) copy[m] = offer[m];
  auto self = shared_from_this();
  // Each copy is stored under the offer's own key, so copying the same offer twice overwrites
  // instead of duplicating. The author gets none, and all subscribers are served by one update.
  ReadPaths(ctx_, {S(sch::kNotificationSubscribers)}, [self, author = *author, key, copy](const PathValues& v) {
    const Json& subs = v[0].value;
    if (!subs.is_object()) return;
    Json update = Json::object();
    for (auto it = subs.begin(); it != subs.end(); ++it)
      if (it.key() != author && SafeKey(it.key())) update[sch::NotificationPath(it.key()) + "/" + key] = copy;
    if (!update.empty()) self->ctx_->Ref("").UpdateChildren(update);
  });
}

void PeerChats::Tick() {
  int64_t now = ctx_->Now();
  if (now < next_sweep_ms_) return;
  // Set before the sweep's read is started, so ticks arriving meanwhile do not start another.
  // Sweeping every half period means that, with frequent ticks, a copy goes at an age between one
  // and about one and a half keep periods.
  next_sweep_ms_ = now + kNotificationKeepMs / 2;
  RemoveOldNotifications();
}

void PeerChats::RemoveOldNotifications() {
  auto self = shared_from_this();
  ReadPaths(ctx_, {S(sch::kNotifications)}, [self](const PathValues& v) {
    const Json& all = v[0].value;
    if (!all.is_object()) return;
    int64_t now = self->ctx_->Now();
    Json update = Json::object();
    for (auto u = all.begin(); u != all.end(); ++u) {
      if (!u.value().is_object()) continue;
      // A copy without a timestamp counts as time 0 and therefore goes at the next sweep. The null
      // written for a path deletes it.
      for (auto m = u.value().begin(); m != u.value().end(); ++m)
        if (now - IntMember(m.value(), S(chat::kTimestamp)).value_or(0) > kNotificationKeepMs)
          update[sch::NotificationPath(u.key()) + "/" + m.key()] = nullptr;
    }
    if (!update.empty()) self->ctx_->Ref("").UpdateChildren(update);
  });
}

HttpAnswer AnswerNotificationReference(PeerChats& chats,
                                       const std::function<std::optional<std::string>(const std::string&)>& verify,
                                       const std::string& authorization, const std::string& body) {
  static const std::string kBearer = "Bearer ";
  std::optional<std::string> uid;
  // The prefix must match exactly, and an empty verify function leaves uid unset, which gives 401.
  // A verified user whose request body is refused gets 400 with the reason.
  if (authorization.rfind(kBearer, 0) == 0 && verify) uid = verify(authorization.substr(kBearer.size()));
  if (!uid || uid->empty()) return {401, Json{{"error", "sign-in token missing or not valid"}}.dump()};
  std::string why;
  auto answer = chats.NotificationReference(*uid, body, &why);
  if (!answer) return {400, Json{{"error", why}}.dump()};
  return {200, answer->dump()};
}

}  // namespace kv::server
