/*
 * Replaces the process environment with a map the object owns: the constructor or Set fills it,
 * code under test reads it through Get, and vars() shows what was written.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/dotenv.hpp"

namespace config::testing {

/// An environment held in a map, so tests never touch the process environment.
class MapEnvironment final : public dotenv::Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}

  std::optional<std::string> Get(const std::string& name) const override {
    auto it = vars_.find(name);
    // A missing name gives nullopt while a stored "" gives an empty string, so tests can tell
    // unset from empty.
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  common::Status Set(const std::string& name, const std::string& value) override {
    vars_[name] = value;
    return common::Ok();
  }

  const std::map<std::string, std::string>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace config::testing
