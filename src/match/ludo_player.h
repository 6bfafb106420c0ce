#pragma once
// The player record of a Ludo seat and its JSON form.
#include <string>

#include <nlohmann/json.hpp>

namespace kv::match {

// A seat's player record: stored in the room node's `players` array, handed to the match
// screen in the match context and sent as `pi` with the wallet's room-entry request.
// Serialized with the member names as keys, in this order.
struct LudoPlayer {
  std::string userName;
  std::string userImageUrl;
  std::string assignedColor;
  std::string userId;

  // Fills the record for the signed-in user: userName := the display name up to its first
  // space (the whole name without one), userImageUrl := the photo address, userId := the
  // user id, assignedColor := "RED" (a placeholder the seat assignment replaces).
  void ConfigurePlayerForSelf(const std::string& displayName, const std::string& photoUrl,
                              const std::string& uid);

  friend bool operator==(const LudoPlayer&, const LudoPlayer&) = default;
};

// Writes the four members in declaration order (nlohmann::ordered_json keeps it).
nlohmann::ordered_json ToJson(const LudoPlayer& p);
// Reads members by name; a missing member or one that is not text stays empty.
// Returns false (record untouched) when `j` is not an object.
bool FromJson(const nlohmann::json& j, LudoPlayer& out);

}  // namespace kv::match
