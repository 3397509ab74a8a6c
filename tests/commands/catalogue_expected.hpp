#pragma once

// The six command definitions exactly as Discord must receive them, in registration order, and
// the normalisation under which a request body is compared with them. Shared by the unit test
// of the payload and the whole-process test of what the bot registers.

#include <nlohmann/json.hpp>
#include <string>

namespace catalogue_expected {

/// Written by hand from the command tables, not derived from the code under test. Absent
/// "required" means false; absent "options" means none.
inline nlohmann::json Commands() {
  return nlohmann::json::parse(R"json([
  {"name": "ping", "description": "Ping the bot"},
  {"name": "help", "description": "Get help with the bot"},
  {"name": "slvl", "description": "Leveling System", "options": [
    {"type": 1, "name": "toggle", "description": "Toggle the leveling system"},
    {"type": 1, "name": "set", "description": "Set the level of a user", "options": [
      {"type": 6, "name": "user", "description": "The user to set the level of", "required": true},
      {"type": 4, "name": "level", "description": "The level to set the user to", "required": true}
    ]},
    {"type": 1, "name": "set-channel", "description": "Set the level up channel", "options": [
      {"type": 7, "name": "channel", "description": "Channel for level-up messages", "required": true}
    ]},
    {"type": 1, "name": "set-message", "description": "Set the level up message", "options": [
      {"type": 3, "name": "message", "description": "Level-up message. Variables: {user}, {level}",
       "required": true}
    ]},
    {"type": 1, "name": "set-reward", "description": "Set role reward for a level", "options": [
      {"type": 4, "name": "level", "description": "Level to reward", "required": true},
      {"type": 8, "name": "role", "description": "Role to grant", "required": true}
    ]}
  ]},
  {"name": "rank", "description": "Get your level card", "options": [
    {"type": 6, "name": "user", "description": "The user to get the rank card of"}
  ]},
  {"name": "leaderboard", "description": "Top 10 levels in this server"},
  {"name": "rewards", "description": "View level rewards in this server"}
])json");
}

/// Drops the encodings that mean the same to Discord as leaving a field out ("required": false,
/// an empty "options" list), so that what remains must equal Commands() exactly. Every other
/// field (a type, permissions, localisations, choices, bounds) is kept and so makes the
/// comparison fail.
inline nlohmann::json Normalise(nlohmann::json j) {
  if (j.is_array()) {
    for (auto& e : j) e = Normalise(std::move(e));
    return j;
  }
  if (!j.is_object()) return j;
  if (auto it = j.find("required"); it != j.end() && *it == false) j.erase(it);
  if (auto it = j.find("options"); it != j.end()) {
    if (it->is_array() && it->empty()) {
      j.erase(it);
    } else {
      *it = Normalise(std::move(*it));
    }
  }
  return j;
}

}  // namespace catalogue_expected
