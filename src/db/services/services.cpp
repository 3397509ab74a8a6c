#include "db/services/services.hpp"

#include <utility>

namespace services {

std::shared_ptr<Services> Global;

std::shared_ptr<Services> NewServices(std::shared_ptr<level::Service> level,
                                      std::shared_ptr<levelsettings::Service> levelSettings) {
  auto record = std::make_shared<Services>(Services{std::move(level), std::move(levelSettings)});
  // Published once at start-up, before any handler can run; read-only from then on.
  Global = record;
  return record;
}

}  // namespace services
