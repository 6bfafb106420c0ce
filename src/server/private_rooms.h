#pragma once
// Tables (server/table_terms.h): the entry requests that take a seat with its stake or
// give both back, closing a code table whose creator left before the start (its code
// goes with it), and starting a paired table once both players sit. Tables are made by
// the server functions only (CreateTable, and the chat-room pairing); a private room a
// phone makes itself stays a room without terms and without stakes.
//
// enterGm_rq_v2/<key> {pi, gid, t: 1 join | 0 leave, tid}:
//   join: the table's stake is taken once (a stake of this user linked to the table
//         already is reused), the request is marked pd = <tid> in the same commit, then
//         the player is seated by a transaction on the room node; the answer {s: 1,
//         tid, t: 1} follows. A seat that cannot be given (gone, started, full) gives
//         the stake taken for it back and answers s = 0. A restart finishes every
//         request marked pd from where it stopped.
//   leave: the seat is removed by a transaction (refused once the table has started),
//         then the user's held stake of the table is given back; answer {s: 1, tid, t: 0}.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/context.h"
#include "server/table_terms.h"

namespace kv::server {

class PrivateRooms : public std::enable_shared_from_this<PrivateRooms> {
 public:
  explicit PrivateRooms(std::shared_ptr<ServerContext> ctx);

  void Start();
  // Answers or finishes every entry request still open.
  void Rescan(std::function<void()> done = {});

  // Creates an empty table and, when code is given, its room-code record (operator tool
  // and demo). done(ok, reason) on the server's main thread.
  void CreateTable(const std::string& rid, const TableTerms& terms, std::function<void(bool, const std::string&)> done = {});

  void OnEntry(const std::string& uid, const std::string& key, const Json& rec);

 private:
  void Join(const std::string& uid, const std::string& key, const Json& rec);
  void Seat(const std::string& uid, const std::string& key, const std::string& rid, const Json& player,
            const std::string& tid);
  void Leave(const std::string& uid, const std::string& key, const Json& rec);
  void GiveBack(const std::string& uid, const std::string& key, const std::string& rid, int type,
                const std::string& why);
  void AnswerWithoutStake(const std::string& uid, const std::string& key, const std::string& rid, int type,
                          const std::string& why);
  void Refuse(const std::string& uid, const std::string& key, const std::string& reason);
  void OnPlayers(const std::string& rid, const Json& before, const Json& after);
  void CloseTable(const std::string& rid, const std::string& why);
  void StartIfFull(const std::string& rid);
  void Done(const std::string& uid, const std::string& key);

  std::shared_ptr<ServerContext> ctx_;
  std::set<std::string> inflight_;  // "<uid>/<key>"
};

}  // namespace kv::server
