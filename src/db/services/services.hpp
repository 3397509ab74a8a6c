#pragma once

#include <memory>

#include "db/services/level/service.hpp"
#include "db/services/levelsettings/service.hpp"

namespace services {

/// The two services of the process.
struct Services {
  std::shared_ptr<level::Service> Level;
  std::shared_ptr<levelsettings::Service> LevelSettings;
};

/// The process-wide record: null until start-up publishes it, never replaced afterwards.
/// Command handlers read it; tests may set it before any handler runs.
extern std::shared_ptr<Services> Global;

/// Builds the record, publishes it as Global and returns it.
std::shared_ptr<Services> NewServices(std::shared_ptr<level::Service> level,
                                      std::shared_ptr<levelsettings::Service> levelSettings);

}  // namespace services
