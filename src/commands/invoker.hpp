#pragma once

#include "discord/types.hpp"

namespace commands {

/// Who invoked the interaction: the member's user inside a guild, the interaction's own user in a
/// direct message; null when the interaction names neither. Points into the interaction.
inline const discord::User* Invoker(const discord::Interaction& in) {
  if (in.member && in.member->user) return &*in.member->user;
  if (in.user) return &*in.user;
  return nullptr;
}

}  // namespace commands
