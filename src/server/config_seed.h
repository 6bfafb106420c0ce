#pragma once
// Configuration and pools on a fresh database: every configuration key with its default
// from the settings, `conf/bet_amt` from the offered stakes, and
// `cash_pb/two|four/<fee>/match` = {ctr: 99995} for every offered stake (the first joiner
// draws 0). Each key is
// written only when absent, so values an operator has set are kept.
//
// A default the store keeps nothing of (an empty list or object, such as `conf/t_nos` =
// [] or `conf/ad_imp` = {imp: {}}) is not written: the key stays absent, and its readers
// take an absent key as the empty value (the lobby's tester list lists nobody, the spin
// wheel's prize pool pays nothing). The seeder logs each key it leaves absent.
#include <functional>
#include <memory>
#include <vector>

#include "server/context.h"

namespace kv::server {

// The pool counters count modulo this (divisible by 2 and by 4).
inline constexpr int64_t kPoolCounterModulus = 99996;

// (path, default value) pairs the seeder writes when absent.
std::vector<std::pair<std::string, Json>> ConfigDefaults(const ServerSettings& s);
// False for a value the store keeps nothing of: null, or a list or object that holds
// only such values.
bool Storable(const Json& value);

// Writes the absent ones; done(number written) on the server's main thread.
void SeedConfiguration(const std::shared_ptr<ServerContext>& ctx, std::function<void(int)> done = {});

}  // namespace kv::server
