/*
 * A map finds entries by user id, and a list of the same ids keeps their order of use; each slot
 * holds its list position, so a hit moves to the front in constant time. Expiry is checked on
 * reading, without a timer. Lookups are tracked apart from the entries: BeginLookup claims one,
 * Put or PutMissing records the outcome, and EndLookup releases the claim.
 */
#include "web/user_cache.hpp"

#include "common/int64.hpp"
#include "common/utf8.hpp"

namespace web {
namespace {

// The start of a name that Discord's own lengths allow.
std::string Cut(const std::string& name) {
  return std::string(common::Utf8Prefix(name, discord::kMaxNameChars));
}

// A hash as Discord makes them: 32 lowercase hex digits, "a_" first for an animated avatar.
bool IsAvatarHash(std::string_view hash) {
  if (hash.substr(0, 2) == "a_") hash.remove_prefix(2);
  return hash.size() == 32 && hash.find_first_not_of("0123456789abcdef") == hash.npos;
}

}  // namespace

UserCache::UserCache(UserCacheOptions options) : options_(std::move(options)) {
  if (options_.capacity == 0) options_.capacity = 1;
}

UserCache::Clock::time_point UserCache::Now() const {
  return options_.now ? options_.now() : Clock::now();
}

// Builds the entry field by field, so unchecked or overlong text is not carried into the cache.
void UserCache::Put(const discord::User& user) {
  if (user.bot) return;
  const auto id = common::ParseInt64(user.id);
  if (!id || *id <= 0) return;
  Entry e;
  e.state = State::kKnown;
  e.user.id = user.id;
  e.user.username = Cut(user.username);
  e.user.discriminator = user.discriminator.substr(0, 4);
  e.user.global_name = Cut(user.global_name);
  if (IsAvatarHash(user.avatar)) e.user.avatar = user.avatar;
  Store(*id, std::move(e), options_.ttl);
}

void UserCache::PutMissing(std::int64_t user_id) {
  Entry e;
  e.state = State::kMissing;
  Store(user_id, std::move(e), options_.miss_ttl);
}

void UserCache::Store(std::int64_t user_id, Entry entry, Clock::duration ttl) {
  const auto expires = Now() + ttl;
  common::MutexLock lock(mu_);
  if (auto it = slots_.find(user_id); it != slots_.end()) {
    it->second.entry = std::move(entry);
    it->second.expires = expires;
    // Splicing moves the node without invalidating its iterator, so the slot's stored position
    // stays right.
    order_.splice(order_.begin(), order_, it->second.order);
    return;
  }
  while (slots_.size() >= options_.capacity && !order_.empty()) {
    slots_.erase(order_.back());
    order_.pop_back();
  }
  // The list node must exist first, because the slot stores an iterator to it.
  order_.push_front(user_id);
  slots_.emplace(user_id, Slot{std::move(entry), expires, order_.begin()});
}

UserCache::Entry UserCache::Get(std::int64_t user_id) {
  const auto now = Now();
  common::MutexLock lock(mu_);
  auto it = slots_.find(user_id);
  if (it == slots_.end()) return {};
  if (now >= it->second.expires) {
    order_.erase(it->second.order);
    slots_.erase(it);
    return {};
  }
  order_.splice(order_.begin(), order_, it->second.order);
  return it->second.entry;
}

// After false the caller must not call EndLookup, which would release a claim held by another
// lookup.
bool UserCache::BeginLookup(std::int64_t user_id) {
  common::MutexLock lock(mu_);
  if (pending_.size() >= options_.max_pending) return false;
  return pending_.insert(user_id).second;
}

// Store the outcome first; otherwise a second lookup could start in between.
void UserCache::EndLookup(std::int64_t user_id) {
  common::MutexLock lock(mu_);
  pending_.erase(user_id);
}

std::size_t UserCache::size() const {
  common::MutexLock lock(mu_);
  return slots_.size();
}

}  // namespace web
