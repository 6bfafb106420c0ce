// Checks a published draw from its revealed seed, offline, from a JSON file:
//   kavrel_verify room <room-node.json>    the dice lists of a finished match (dh, dk, dm)
//   kavrel_verify spin <spin-answer.json>  an answered spin request (or its d member)
// Prints the verdict; exits 0 when it holds, 1 when it does not, 2 on a usage error.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "spin/verify.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "room" && std::string(argv[1]) != "spin")) {
    std::cerr << "usage: kavrel_verify room|spin <file.json>\n";
    return 2;
  }
  std::ifstream in(argv[2]);
  if (!in) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded()) {
    std::cerr << argv[2] << " is not JSON\n";
    return 2;
  }
  kv::spin::Verdict v = std::string(argv[1]) == "room" ? kv::spin::VerifyRoom(j) : kv::spin::VerifySpinAnswer(j);
  std::cout << (v.ok ? "verified: " : "NOT verified: ") << v.text << "\n";
  return v.ok ? 0 : 1;
}
