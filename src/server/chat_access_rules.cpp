/*
 * Appends the access rules for person-to-person chats, support threads and notification copies to
 * a table passed in by the caller. Each check works from the caller's uid, the keys matched by the
 * path's wildcards and the committed tree. The write checks first settle who may write at that
 * path, then hand the message to one shared validator. The first matching rule decides, so the
 * order of the appends matters, as does what the table already holds.
 */
#include "server/chat_access_rules.h"

#include <set>
#include <string>

#include "platform/schema.h"
#include "server/peer_chats.h"
#include "server/util.h"

namespace kv::server {

namespace {

using Op = kv::db::AccessRequest::Op;
namespace sch = kv::schema;
namespace chat = kv::schema::chat;

std::string S(std::string_view v) { return std::string(v); }

// An unmatched wildcard gives "", which equals the uid of a caller who is not signed in, so checks
// comparing the two must rule out an empty uid first.
std::string Param(const RuleContext& c, const std::string& name) {
  auto it = c.params.find(name);
  return it == c.params.end() ? "" : it->second;
}

bool IsAdmin(const RuleContext& c) {
  // The empty uid is ruled out before a path is built from it. Only a stored JSON true counts; a
  // missing entry, false or 1 does not.
  return !c.req.uid.empty() && c.Read(sch::Join(sch::kAdmins, c.req.uid)) == Json(true);
}

bool IsMember(const RuleContext& c, const std::string& chat_id) {
  return !c.req.uid.empty() &&
         c.Read(sch::Path({sch::kPeerChatNodes, chat_id, sch::peer_chat::kMembers, c.req.uid})) == Json(true);
}

// A new text message by the caller: the members a phone writes, the author the caller,
// the server's clock, a text of 1 to kMaxText characters and names of at most 64.
std::string TextMessageWrite(const RuleContext& c, int64_t type) {
  if (c.req.uid.empty()) return "not signed in";
  // Edits and deletions both stop here, since either one finds an existing value in before.
  if (!c.req.before.is_null()) return "a message is written once, by its author";
  const Json& m = c.req.after;
  if (!m.is_object()) return "a message is a record";
  static const std::set<std::string> kMembers = {S(chat::kTimestamp), S(chat::kType),     S(chat::kUid1),
                                                 S(chat::kUid2),      S(chat::kUserName), S(chat::kMobile),
                                                 S(chat::kCustomText)};
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (!kMembers.count(it.key())) return "member " + it.key() + " not allowed in a text message";
    if (it.key() != chat::kCustomText && it.value().is_string() && it.value().get<std::string>().size() > 64)
      return "member " + it.key() + " is too long";
  }
  if (StringMember(m, S(chat::kUid1)).value_or("") != c.req.uid) return "a message is written by its author only";
  // A message without a type counts as kUserText.
  if (IntMember(m, S(chat::kType)).value_or(chat::kUserText) != type) return "the message's type is not allowed here";
  const Json& ts = Member(m, S(chat::kTimestamp));
  if (!(AsInt(ts).has_value() || (ts.is_object() && ts.contains(".sv")))) return "timestamp is the server time";
  auto text = StringMember(m, S(chat::kCustomText));
  // size() counts bytes, so a text of non-ASCII UTF-8 reaches the limit with fewer characters.
  if (!text || text->empty() || text->size() > PeerChats::kMaxText) return "customText is the message's text";
  return "";
}

}  // namespace

void AddChatAccessRules(std::vector<AccessRule>& t) {
  const std::string chat_node = sch::Path({sch::kPeerChatNodes, "{id}"});
  // The pattern ends at {key} without the subtree flag, so this rule covers a whole message, not a
  // write to one of its members.
  t.push_back({"person-to-person chat: a new message by one of its two users", Op::kWrite,
               sch::PeerChatMessagesPath("{id}") + "/{key}", false, [](const RuleContext& c) -> std::string {
                 if (!IsMember(c, Param(c, "id"))) return "not a user of this chat";
                 if (auto w = TextMessageWrite(c, chat::kUserText); !w.empty()) return w;
                 std::string to = StringMember(c.req.after, S(chat::kUid2)).value_or("");
                 // With members u1 and u2 and caller u1, uid2 "u2" passes, "u1" is refused as the
                 // caller, and "u3" because its member entry is not true.
                 if (to.empty() || to == c.req.uid ||
                     c.Read(sch::Path({sch::kPeerChatNodes, Param(c, "id"), sch::peer_chat::kMembers, to})) != Json(true))
                   return "uid2 is the chat's other user";
                 return "";
               }});
  t.push_back({"person-to-person chat: read by its two users", Op::kRead, chat_node, true,
               [](const RuleContext& c) -> std::string {
                 return IsMember(c, Param(c, "id")) ? "" : "not a user of this chat";
               }});

  const std::string support_list = sch::Join(sch::kSupportThreads, sch::support::kList);
  // Stays ahead of the thread read rule below, whose {uid} can match kList as well.
  t.push_back({"support chat list: read by the support team", Op::kRead, support_list, true,
               [](const RuleContext& c) -> std::string { return IsAdmin(c) ? "" : "not of the support team"; }});
  t.push_back({"support thread: a new message by its user or the support team", Op::kWrite,
               sch::SupportThreadPath("{uid}") + "/{key}", false, [](const RuleContext& c) -> std::string {
                 if (Param(c, "uid") == sch::support::kList) return "the support chat list is the server's";
                 // Tested before ownership, so an admin's message must carry kAdminText even in
                 // the admin's own thread.
                 if (IsAdmin(c)) return TextMessageWrite(c, chat::kAdminText);
                 if (Param(c, "uid") != c.req.uid) return "not the caller's support thread";
                 return TextMessageWrite(c, chat::kUserText);
               }});
  t.push_back({"support thread: read by its user and the support team", Op::kRead, sch::SupportThreadPath("{uid}"),
               true, [](const RuleContext& c) -> std::string {
                 if (c.req.uid.empty()) return "not signed in";
                 return Param(c, "uid") == c.req.uid || IsAdmin(c) ? "" : "not the caller's support thread";
               }});

  t.push_back({"notification copies: read by their user", Op::kRead, sch::NotificationPath("{uid}"), true,
               [](const RuleContext& c) -> std::string {
                 if (c.req.uid.empty()) return "not signed in";
                 return Param(c, "uid") == c.req.uid ? "" : "not the caller's notifications";
               }});
}

}  // namespace kv::server
