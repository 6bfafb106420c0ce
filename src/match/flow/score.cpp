/*
 * Writes scores as short text, checks whether a user id can stand in a database path, and fills
 * the score-rules labels once, when their view is created.
 */
#include "match/flow/score.h"

#include <charconv>
#include <cmath>

#include "platform/app.h"

namespace kv::match::flow {

namespace {
template <class F>
std::string Shortest(F v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
  if (v == 0) return "0";  // no "-0"
  // The shortest text that reads back as the same double takes at most 24 characters, so the
  // buffer cannot overflow.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}
}  // namespace

std::string ShortNumber(double v) { return Shortest(v); }
std::string ShortNumber(float v) { return Shortest(v); }

bool IsSafeUserId(const std::string& uid) {
  if (uid.empty() || uid.size() > 128) return false;
  for (unsigned char ch : uid)
    if (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '.' || ch == '#' || ch == '$' || ch == '[' || ch == ']')
      return false;
  return true;
}

void ScoreInfoScript::OnCreated() {
  const ScoreValues& v = app().State<ScoreValues>();
  // ShortNumber writes a minus but no plus, so the plus of a gain is added here: 10 gives +10.
  if (winScore) winScore->text = "+" + ShortNumber(v.gameWinScore);
  if (selfCap) selfCap->text = ShortNumber(v.selfCapturedScore);
  if (opponentCap) opponentCap->text = "+" + ShortNumber(v.opponentCapturedScore);
  if (leavePenalty) leavePenalty->text = ShortNumber(v.leaveGamePenalty);
  if (closeButton) closeButton->on_click.AddListener([this] { hide(); });
}

void ScoreInfoScript::hide() { node().SetVisible(false); }

}  // namespace kv::match::flow
