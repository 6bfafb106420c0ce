#include <gtest/gtest.h>

#include "server/room_status.h"

namespace kv::server {
namespace {

// The stored text of every state is fixed: phones, tools and older records read it.
TEST(RoomStatus, EachStateHasItsStoredTextBothWays) {
  struct Case {
    RoomStatus status;
    const char* text;
  };
  const Case cases[] = {
      {RoomStatus::kActive, "a"},
      {RoomStatus::kWon, "w"},
      {RoomStatus::kCalledOff, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(RoomStatusText(c.status), c.text);
    EXPECT_EQ(RoomStatusOfText(c.text), c.status);
    EXPECT_EQ(StoredRoomStatus(nlohmann::json{{"st", c.text}}), c.status);
  }
  EXPECT_STREQ(RoomStatusText(RoomStatus::kUnrecognised), "");
}

// Text that names no state is unrecognised; a record without `st` text has no state,
// which each caller reads its own way (a default, or not taken up).
TEST(RoomStatus, OtherTextIsUnrecognisedAndNoTextIsNoState) {
  for (const char* text : {"", "A", "active", "ww", "p", "s"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RoomStatusOfText(text), RoomStatus::kUnrecognised);
    EXPECT_EQ(StoredRoomStatus(nlohmann::json{{"st", text}}), RoomStatus::kUnrecognised);
  }
  for (const auto& record : {nlohmann::json(), nlohmann::json::object(), nlohmann::json{{"st", 1}},
                             nlohmann::json{{"st", nullptr}}, nlohmann::json::array({"a"}), nlohmann::json("a")}) {
    SCOPED_TRACE(record.dump());
    EXPECT_FALSE(StoredRoomStatus(record).has_value());
  }
}

}  // namespace
}  // namespace kv::server
