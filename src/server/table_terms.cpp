/*
 * Converts table terms to and from their stored form and reads who sits in a room. ToJson writes
 * the member that TableTermsOf later checks and reads back, and Allows answers from the resulting
 * list of users. An empty allowed list means the table is open to anyone, both in memory and when
 * the member is absent from the store.
 */
#include "server/table_terms.h"

#include <algorithm>

#include "platform/schema.h"
#include "server/util.h"

namespace kv::server {

namespace t = kv::schema::table;

nlohmann::json TableTerms::ToJson() const {
  nlohmann::json j = {{std::string(t::kStake), stake},
                      {std::string(t::kTokensToWin), tokens_to_win},
                      {std::string(t::kGame), game},
                      {std::string(t::kCreator), creator},
                      {std::string(kv::schema::room::kSeats), seats}};
  // Empty values are left out, and TableTermsOf reads the missing members back as empty.
  if (!allowed.empty()) j[std::string(t::kAllowed)] = allowed;
  if (!code.empty()) j[std::string(t::kCode)] = code;
  return j;
}

bool TableTerms::Allows(const std::string& uid) const {
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), uid) != allowed.end();
}

std::optional<TableTerms> TableTermsOf(const nlohmann::json& room_node) {
  const Json& j = Member(room_node, std::string(t::kTerms));
  if (!j.is_object()) return std::nullopt;
  TableTerms terms;
  auto stake = IntMember(j, std::string(t::kStake));
  auto tokens = IntMember(j, std::string(t::kTokensToWin));
  auto game = IntMember(j, std::string(t::kGame));
  auto seats = IntMember(j, std::string(kv::schema::room::kSeats));
  // One bad number rejects the whole record instead of falling back to a default, so no caller
  // works with a wrong stake or seat count.
  if (!stake || *stake <= 0 || !tokens || *tokens < 1 || *tokens > 4 || !game || (*game != 0 && *game != 1) ||
      !seats || *seats < 2 || *seats > 4)
    return std::nullopt;
  terms.stake = *stake;
  terms.tokens_to_win = static_cast<int>(*tokens);
  terms.game = static_cast<int>(*game);
  terms.seats = static_cast<int>(*seats);
  terms.creator = StringMember(j, std::string(t::kCreator)).value_or("");
  terms.code = StringMember(j, std::string(t::kCode)).value_or("");
  const Json& p = Member(j, std::string(t::kAllowed));
  if (p.is_array())
    for (const auto& id : p)
      if (id.is_string()) terms.allowed.push_back(id.get<std::string>());
  return terms;
}

// Takes the players as an array or as an object with keys "0" to "3". In an array a record without
// a userId yields "", while in an object a missing seat is skipped: keys "0" and "2" give two
// entries, so an index in the result need not be the seat number.
std::vector<std::string> SeatedIds(const nlohmann::json& room_node) {
  std::vector<std::string> out;
  const Json& p = Member(room_node, std::string(kv::schema::room::kPlayers));
  auto take = [&out](const Json& rec) { out.push_back(StringMember(rec, "userId").value_or("")); };
  if (p.is_array()) {
    for (const auto& rec : p) take(rec);
  } else if (p.is_object()) {
    for (int i = 0; i < 4; ++i)
      if (p.contains(std::to_string(i))) take(p[std::to_string(i)]);
  }
  return out;
}

}  // namespace kv::server
