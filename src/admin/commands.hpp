#pragma once

// The sub-commands, each given the arguments after its name; each returns the exit status.

#include <string>
#include <vector>

namespace admin {

int InitDB(const std::vector<std::string>& argv);
int Export(const std::vector<std::string>& argv);
int Forget(const std::vector<std::string>& argv);
int Import(const std::vector<std::string>& argv);

}  // namespace admin
