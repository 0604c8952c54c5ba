// A second process on one PostgreSQL collection, driven line by line over stdin:
//   enroll <value> <identity...>   -> the new UUID (template {value, sqrt(1 - value^2)})
//   remove_uuid <uuid>             -> the result code
//   remove_identity <identity...>  -> the result code
//   uuids                          -> the UUIDs of the in-memory collection, sorted
//   size                           -> the number of records in the in-memory collection
//   quit
// Arguments: the connection text, the collection name and, optionally, "on_cue": then it prints
// "connected" once connected and loads when it reads a line "load". Prints "ready" once loaded.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "matcher/cpp/cppmatcher.h"
#include "matcher_access.h"

namespace {

Pellucor::Faceprint templateFor(float value) {
  Pellucor::Faceprint faceprint;
  faceprint.featureVector = {value, std::sqrt(std::max(0.0f, 1.0f - value * value))};
  faceprint.sdkVersion = "0.8.4071";
  faceprint.modelName = "lite";
  return faceprint;
}

std::string restOf(std::istringstream& line) {
  std::string rest;
  std::getline(line, rest);
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  return rest;
}

}  // namespace

int main(int argc, char** argv) {
  const bool onCue = argc == 4 && std::string(argv[3]) == "on_cue";
  if (argc != 3 && !onCue) {
    std::cerr << "usage: matcher_peer <connection text> <collection> [on_cue]\n";
    return 2;
  }
  auto logger = std::make_shared<spdlog::logger>("peer", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  Pellucor::ConfigurationOptions options;
  options.databaseManagementSystem = Pellucor::POSTGRESQL;
  Pellucor::CppMatcher matcher(options, logger);
  if (matcher.createDatabaseConnection(argv[1]) != Pellucor::SUCCESS) {
    std::cout << "failed" << std::endl;
    return 1;
  }
  if (onCue) {
    std::cout << "connected" << std::endl;
    std::string cue;
    if (!std::getline(std::cin, cue) || cue != "load") return 1;
  }
  if (matcher.createLoadCollection(argv[2]) != Pellucor::SUCCESS) {
    std::cout << "failed" << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string text;
  while (std::getline(std::cin, text)) {
    std::istringstream line(text);
    std::string command;
    line >> command;
    if (command == "enroll") {
      float value = 0;
      line >> value;
      std::string uuid;
      const Pellucor::ErrorCode code = matcher.enrollIdentity(templateFor(value), restOf(line), uuid);
      std::cout << (code == Pellucor::SUCCESS ? uuid : "error") << std::endl;
    } else if (command == "remove_uuid") {
      std::cout << matcher.removeByUUID(restOf(line)) << std::endl;
    } else if (command == "remove_identity") {
      std::cout << matcher.removeByIdentity(restOf(line)) << std::endl;
    } else if (command == "uuids") {
      std::vector<Pellucor::Candidate> candidates;
      bool found = false;
      // Each test identity is used once, so one candidate stands for one record.
      matcher.identifyTopCandidates(templateFor(1.0f), candidates, found, 1000000, -2.0f);
      std::vector<std::string> uuids;
      for (const auto& candidate : candidates) uuids.push_back(candidate.uuid);
      std::sort(uuids.begin(), uuids.end());
      for (const auto& uuid : uuids) std::cout << uuid << ' ';
      std::cout << std::endl;
    } else if (command == "size") {
      std::cout << Pellucor::MatcherTestAccess::size(matcher) << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  return 0;
}
