// The emulator's world (users, guilds, channels, roles, members, DMs), the recorders, the waiting
// helpers and the event builders.

#include <algorithm>
#include <charconv>

#include "support/fakediscord/impl.hpp"

namespace fakediscord {

namespace {
// Discord snowflakes count milliseconds from the start of 2015 UTC, so NextSnowflake subtracts
// this from the Unix time before shifting.
constexpr std::uint64_t kDiscordEpochMs = 1420070400000ull;
const char* kJoinedAt = "2024-01-01T00:00:00.000000+00:00";
// These bits are tested against the intents a session holds. An event whose bit is missing there
// is not sent to that session and uses up none of its sequence numbers.
constexpr std::uint64_t kIntentGuilds = 1ull << 0;
constexpr std::uint64_t kIntentGuildMessages = 1ull << 9;
constexpr std::uint64_t kIntentDirectMessages = 1ull << 12;

// A user nobody registered: events still need a plausible author.
UserShape PlaceholderUser(const std::string& id) {
  UserShape u;
  u.id = id;
  // Takes at most four characters: id "123456789" gives "user1234", and an empty id gives plain
  // "user", since substr(0, 4) is valid on an empty string.
  u.username = "user" + id.substr(0, 4);
  return u;
}
}  // namespace

// Wakes WaitFor. The version must change under wait_mu, because a waiter compares it with the
// value it read before testing its predicate. The methods below release mu before calling this, so
// a woken predicate that needs mu is not held up by the caller.
void Server::Impl::Notify() {
  {
    std::lock_guard lock(wait_mu);
    ++version;
  }
  wait_cv.notify_all();
}

// Builds an id in Discord's layout: milliseconds since the Discord epoch above bit 22, a running
// counter below. Ids made in later milliseconds compare higher, and ShardOf can split them like
// real ones. The callers here hold mu.
std::string Server::Impl::NextSnowflake() {
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  // The counter keeps ids made in the same millisecond apart; its low 22 bits repeat after 4194304
  // ids. Example: 1000 ms after the epoch with the counter stepping to 5 gives 1000 * 4194304 + 5
  // = 4194304005.
  std::uint64_t id = ((ms - kDiscordEpochMs) << 22) | (++snowflake_counter & 0x3fffff);
  return std::to_string(id);
}

std::string Server::Impl::NextToken() {
  return "aW50ZXJhY3Rpb246" + std::to_string(++token_counter) + RandomHex(96);
}

// Takes mu itself around WarnLocked and lets it go before Notify, the same order the setters below
// follow.
void Server::Impl::Warn(std::string text) {
  {
    std::lock_guard lock(mu);
    WarnLocked(std::move(text));
  }
  Notify();
}

// ---------- JSON builders ----------

Json Server::Impl::UserJson(const UserShape& u) const {
  // An empty global_name or avatar is sent as null rather than as an empty string, so the key is
  // present either way.
  Json j = {{"id", u.id},
            {"username", u.username},
            {"discriminator", u.discriminator},
            {"global_name", u.global_name.empty() ? Json() : Json(u.global_name)},
            {"avatar", u.avatar.empty() ? Json() : Json(u.avatar)},
            {"public_flags", 0},
            {"flags", 0},
            {"banner", nullptr},
            {"accent_color", nullptr},
            {"avatar_decoration_data", nullptr}};
  // Discord leaves the key out for humans instead of sending false.
  if (u.bot) j["bot"] = true;
  return j;
}

// Permissions go out as a decimal string, because a 64-bit mask may not survive a JSON reader that
// stores numbers as doubles. The colour is written twice, as color and as colors.primary_color,
// and the two have to agree.
Json Server::Impl::RoleJson(const RoleShape& r) const {
  return {{"id", r.id},
          {"name", r.name},
          {"permissions", std::to_string(r.permissions)},
          {"position", r.position},
          {"color", r.color},
          {"colors",
           {{"primary_color", r.color}, {"secondary_color", nullptr}, {"tertiary_color", nullptr}}},
          {"hoist", false},
          {"icon", nullptr},
          {"unicode_emoji", nullptr},
          {"managed", r.managed},
          {"mentionable", false},
          {"flags", 0}};
}

// Callers pass with_guild_id as false only for channels nested in GUILD_CREATE; the separate
// channel events and interactions name the guild.
Json Server::Impl::ChannelJson(const ChannelShape& c, const std::string& guild_id,
                               bool with_guild_id) const {
  Json j = {{"id", c.id},
            {"type", c.type},
            {"name", c.name},
            {"position", c.position},
            {"parent_id", c.parent_id.empty() ? Json() : Json(c.parent_id)},
            {"permission_overwrites", Json::array()},
            {"nsfw", false},
            {"flags", 0}};
  // Types 0 (text) and 5 (announcement) carry the message-related keys. Others, such as the voice
  // channel of type 2 in SeedExample, go out without them.
  if (c.type == 0 || c.type == 5) {
    j["topic"] = nullptr;
    j["last_message_id"] = nullptr;
    j["rate_limit_per_user"] = 0;
  }
  if (with_guild_id) j["guild_id"] = guild_id;
  return j;
}

// The recipient list holds the other user, not the bot. It is empty when that user was never
// registered, since no placeholder is put in here.
Json Server::Impl::DmChannelJson(const std::string& channel_id, const std::string& user_id) const {
  Json recipients = Json::array();
  if (const UserShape* u = FindUser(user_id)) recipients.push_back(UserJson(*u));
  return {{"id", channel_id},
          {"type", 1},
          {"last_message_id", nullptr},
          {"flags", 0},
          {"recipients", recipients}};
}

// Message events pass with_user as false, as the author already stands beside the member there.
// GUILD_CREATE and interactions pass true.
Json Server::Impl::MemberJson(const std::string& guild_id, const MemberShape& m,
                              bool with_user) const {
  (void)guild_id;
  Json j = {{"roles", m.roles},
            {"nick", m.nick.empty() ? Json() : Json(m.nick)},
            {"avatar", nullptr},
            {"premium_since", nullptr},
            {"joined_at", kJoinedAt},
            {"deaf", false},
            {"mute", false},
            {"pending", false},
            {"flags", 0},
            {"communication_disabled_until", nullptr}};
  if (with_user) {
    // An unregistered user leaves the key out even when it was asked for. InjectInteraction checks
    // for that and fills in a placeholder.
    if (const UserShape* u = FindUser(m.user_id)) j["user"] = UserJson(*u);
  }
  return j;
}

// Works out guild-wide permissions in a fixed order: an explicit override is returned as it
// stands, then the owner gets everything, then the role masks are combined. Channels play no part.
// In SeedExample, Alice gets kAllPermissions as owner, while Carol gets view and send from
// @everyone plus 0 from Member.
std::uint64_t Server::Impl::MemberPermissions(const GuildState& g, const MemberShape& m) const {
  if (m.permissions) return *m.permissions;
  if (m.user_id == g.shape.owner_id) return kAllPermissions;
  std::uint64_t p = 0;
  for (const auto& r : g.shape.roles) {
    // The role whose id equals the guild id is @everyone. It counts for each member without being
    // listed in the member's roles.
    if (r.id == g.shape.id || std::find(m.roles.begin(), m.roles.end(), r.id) != m.roles.end())
      p |= r.permissions;
  }
  // Administrator implies every other permission, so a single role with that bit widens the result
  // to the full mask.
  return (p & kPermAdministrator) ? kAllPermissions : p;
}

// Reads the mask stored on the guild, not the bot's roles, so adding or changing a role does not
// alter what the bot may do. SetBotPermissions does.
std::uint64_t Server::Impl::BotPermissions(const GuildState& g) const {
  return (g.shape.bot_permissions & kPermAdministrator) ? kAllPermissions : g.shape.bot_permissions;
}

// Describes the guild as it stands now, so it has to be built under the same lock as the dispatch
// that sends it.
Json Server::Impl::GuildCreateJson(const GuildState& g) const {
  Json roles = Json::array();
  for (const auto& r : g.shape.roles) roles.push_back(RoleJson(r));
  Json channels = Json::array();
  // Channels inside GUILD_CREATE carry no guild_id: the client has to take it from the guild.
  for (const auto& c : g.shape.channels) channels.push_back(ChannelJson(c, g.shape.id, false));
  Json members = Json::array();
  // The bot is the one member listed, built here with no roles or nick, while member_count below
  // counts everybody stored. A client therefore sees a count larger than the list once AddMember
  // has been used.
  MemberShape bot_member{opt.bot_user.id, {}, "", std::nullopt};
  members.push_back(MemberJson(g.shape.id, bot_member, true));
  return {{"id", g.shape.id},
          {"name", g.shape.name},
          {"icon", nullptr},
          {"owner_id", g.shape.owner_id},
          {"unavailable", false},
          {"large", false},
          {"member_count", static_cast<int>(g.members.size())},
          {"joined_at", kJoinedAt},
          {"roles", roles},
          {"channels", channels},
          {"threads", Json::array()},
          {"members", members},
          {"presences", Json::array()},
          {"voice_states", Json::array()},
          {"emojis", Json::array()},
          {"stickers", Json::array()},
          {"features", Json::array()},
          {"stage_instances", Json::array()},
          {"guild_scheduled_events", Json::array()},
          {"soundboard_sounds", Json::array()},
          {"preferred_locale", "en-US"},
          {"verification_level", 0},
          {"premium_tier", 0},
          {"application_id", nullptr},
          {"system_channel_id", nullptr},
          {"rules_channel_id", nullptr}};
}

// The bot is checked first, so a record added through AddUser under the bot's id never hides
// opt.bot_user. The pointer refers to stored state, so use it only while mu is held.
const UserShape* Server::Impl::FindUser(const std::string& id) const {
  if (id == opt.bot_user.id) return &opt.bot_user;
  auto it = users.find(id);
  return it == users.end() ? nullptr : &it->second;
}

GuildState* Server::Impl::FindGuild(const std::string& id) {
  auto it = guilds.find(id);
  return it == guilds.end() ? nullptr : &it->second;
}

// Goes from channel id to guild id through channel_guild, then searches that guild's channel list.
// guild_id may be null and is written only on success. The pointer leads into a vector, so adding
// or erasing a channel of that guild can invalidate it. DM channels are not in channel_guild and
// give nullptr.
ChannelShape* Server::Impl::FindChannel(const std::string& channel_id, std::string* guild_id) {
  auto it = channel_guild.find(channel_id);
  if (it == channel_guild.end()) return nullptr;
  GuildState* g = FindGuild(it->second);
  if (!g) return nullptr;
  for (auto& c : g->shape.channels) {
    if (c.id == channel_id) {
      if (guild_id) *guild_id = g->shape.id;
      return &c;
    }
  }
  return nullptr;
}

// Returns the existing channel when the user already has one, so repeated calls give the same id.
// Both maps are filled together to keep the user-to-channel and channel-to-user directions in
// step.
std::string Server::Impl::OpenDmLocked(const std::string& user_id) {
  auto it = dm_by_user.find(user_id);
  if (it != dm_by_user.end()) return it->second;
  std::string id = NextSnowflake();
  dm_by_user[user_id] = id;
  dm_user[id] = user_id;
  return id;
}

// Picks the sessions that should see an event. live groups sessions by shard count, then by shard
// id, and each count contributes at most one session. With counts 1 and 2 both live, a guild on
// shard 1 of 2 reaches that session and also shard 0 of 1. An empty guild_id means shard 0.
std::vector<GatewaySession*> Server::Impl::TargetsLocked(const std::string& guild_id) {
  std::vector<GatewaySession*> out;
  for (auto& [count, shards] : live) {
    auto it = shards.find(guild_id.empty() ? 0 : Server::ShardOf(guild_id, count));
    // A live session without a connection is still returned, so that its event is numbered and
    // logged.
    if (it == shards.end() || !it->second || !it->second->alive) continue;
    // The newest session's shard count first: its s is the one callers get back.
    if (newest && count == newest->shard_count)
      out.insert(out.begin(), it->second.get());
    else
      out.push_back(it->second.get());
  }
  return out;
}

// Sends a numbered frame if a connection is there and logs it in either case, so the log also
// holds what was dispatched while the client was away. The oldest entries drop out once
// replay_log_limit is exceeded.
void Server::Impl::LogAndSendLocked(GatewaySession& session, int s, std::string text) {
  ++dispatches;
  if (auto conn = session.conn.lock()) {
    // The connection may have moved on to another session by now. Without this check, a frame
    // numbered for the old session would reach the new one.
    if (conn->session.get() == &session) conn->Send(text);
  }
  // The text is moved only here, after Send has used it.
  session.log.emplace_back(s, std::move(text));
  while (session.log.size() > opt.replay_log_limit) session.log.pop_front();
}

// Each session numbers its own dispatches, so one event can carry different s values in different
// sessions. The number advances even when nobody is connected.
int Server::Impl::SendDispatchLocked(GatewaySession& session, const std::string& event, Json d) {
  int s = ++session.seq;
  Json frame = {{"op", 0}, {"s", s}, {"t", event}, {"d", std::move(d)}};
  LogAndSendLocked(session, s, frame.dump());
  return s;
}

// Sends one event to each target whose intents include the given bit; an intent of 0 skips the
// filter. Returns the sequence number from the first session that took it, or 0 if none did.
// TargetsLocked puts the newest session's shard count first, so its number is preferred.
int Server::Impl::DispatchLocked(const std::string& event, Json d, std::uint64_t intent,
                                 const std::string& guild_id) {
  std::vector<GatewaySession*> targets = TargetsLocked(guild_id);
  int first = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (intent && !(targets[i]->intents & intent)) continue;
    // Every session but the last gets a copy, and the last one can take the payload itself. If the
    // intent filter skips the last target, nothing has been moved from.
    int s = SendDispatchLocked(*targets[i], event, i + 1 == targets.size() ? std::move(d) : d);
    if (first == 0) first = s;
  }
  return first;
}

// Caches the split of guilds over shards for each shard count. The first request for a count
// builds it in the order guilds were added; later ones return the stored lists, which AddGuild
// keeps up to date.
const std::unordered_map<int, std::vector<const GuildState*>>& Server::Impl::ShardGuildsLocked(
    int count) {
  auto [it, fresh] = shard_guilds.try_emplace(count);
  if (fresh) {
    // The lists hold pointers to entries of guilds, so those entries must stay in place as long as
    // the cache exists. Each id in guild_order must also be a key of guilds, or at() throws.
    for (const auto& gid : guild_order)
      it->second[Server::ShardOf(gid, count)].push_back(&guilds.at(gid));
  }
  return it->second;
}

// Applies Discord's rule, (id >> 22) % count. Guild 4194304005 shifts down to 1000, which falls on
// shard 1 of 3. A count of 1 or less gives shard 0.
int Server::ShardOf(const std::string& guild_id, int count) {
  if (count <= 1) return 0;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(guild_id.data(), guild_id.data() + guild_id.size(), id);
  // An empty id, one too large for 64 bits, or one with trailing characters such as "12ab" falls
  // back to shard 0 instead of failing.
  if (ec != std::errc() || end != guild_id.data() + guild_id.size()) return 0;
  return static_cast<int>((id >> 22) % static_cast<std::uint64_t>(count));
}

// Sends the bot's own message back as MESSAGE_CREATE when the option is on. It works on a copy,
// because the guild fields belong in the event and not in the caller's message.
void Server::Impl::EchoBotMessageLocked(const Json& message) {
  if (!opt.echo_bot_messages) return;
  Json d = message;
  std::string channel_id = message.value("channel_id", "");
  std::string guild_id;
  // Starts from the DM case. When FindChannel knows no guild for the channel, guild_id stays
  // empty, so the event needs the DM intent and goes to shard 0.
  std::uint64_t intent = kIntentDirectMessages;
  if (FindChannel(channel_id, &guild_id)) {
    d["guild_id"] = guild_id;
    MemberShape bot_member{opt.bot_user.id, {}, "", std::nullopt};
    d["member"] = MemberJson(guild_id, bot_member, false);
    intent = kIntentGuildMessages;
  }
  DispatchLocked("MESSAGE_CREATE", std::move(d), intent, guild_id);
}

// ---------- Setup ----------

void Server::AddUser(const UserShape& user) {
  {
    std::lock_guard lock(impl_->mu);
    // Adding the same id again replaces the whole record, including a dms_closed flag set earlier.
    // No event is sent.
    impl_->users[user.id] = user;
  }
  impl_->Notify();
}

void Server::AddGuild(GuildShape guild) {
  {
    // Stores the guild without sending an event; JoinGuild adds that. Calling it again for the
    // same id replaces the shape, but keeps the members other than the bot and the guild's place
    // in guild_order.
    std::lock_guard lock(impl_->mu);
    bool has_everyone = false;
    for (auto& r : guild.roles)
      if (r.id == guild.id) has_everyone = true;
    // MemberPermissions finds @everyone by its id being the guild's, so a guild given without that
    // role receives one with no permissions.
    if (!has_everyone)
      guild.roles.insert(guild.roles.begin(), RoleShape{guild.id, "@everyone", 0, 0});
    if (guild.name.empty()) guild.name = "Guild " + guild.id;
    GuildState& g = impl_->guilds[guild.id];
    // operator[] has just created an empty entry if the guild was new, so an empty id marks a
    // first registration. This must be read before the shape is assigned below.
    bool fresh = g.shape.id.empty();
    // Has to run before the move below, which empties guild.
    for (auto& c : guild.channels) impl_->channel_guild[c.id] = guild.id;
    g.shape = std::move(guild);
    // The bot belongs to each guild and so counts in member_count. Adding the guild again resets
    // the bot's entry to no roles.
    g.members[impl_->opt.bot_user.id] = MemberShape{impl_->opt.bot_user.id, {}, "", std::nullopt};
    if (fresh) {
      impl_->guild_order.push_back(g.shape.id);
      // Only shard counts already cached need the new guild appended. Others pick it up from
      // guild_order when ShardGuildsLocked first builds them.
      for (auto& [count, shards] : impl_->shard_guilds)
        shards[ShardOf(g.shape.id, count)].push_back(&g);
    }
  }
  impl_->Notify();
}

void Server::JoinGuild(GuildShape guild) {
  // The id is copied first, because the guild is moved into AddGuild on the next line.
  const std::string id = guild.id;
  AddGuild(std::move(guild));
  {
    // AddGuild takes mu itself, so the lock is taken a second time here, only for the dispatch.
    std::lock_guard lock(impl_->mu);
    if (const GuildState* g = impl_->FindGuild(id)) {
      impl_->DispatchLocked("GUILD_CREATE", impl_->GuildCreateJson(*g), kIntentGuilds, id);
    }
  }
  impl_->Notify();
}

void Server::AddMember(const std::string& guild_id, const MemberShape& member) {
  {
    std::lock_guard lock(impl_->mu);
    // An unknown guild is ignored without an error. An existing member is replaced whole, roles
    // included, and no member event goes out.
    if (GuildState* g = impl_->FindGuild(guild_id)) g->members[member.user_id] = member;
  }
  impl_->Notify();
}

// Appends without looking for an existing channel of that id; UpdateChannel is the call that
// replaces one. An unknown guild ends the call with no change and no wake-up.
void Server::AddChannel(const std::string& guild_id, const ChannelShape& channel, bool dispatch) {
  {
    std::lock_guard lock(impl_->mu);
    GuildState* g = impl_->FindGuild(guild_id);
    if (!g) return;
    g->shape.channels.push_back(channel);
    impl_->channel_guild[channel.id] = guild_id;
    if (dispatch)
      impl_->DispatchLocked("CHANNEL_CREATE", impl_->ChannelJson(channel, guild_id, true),
                            kIntentGuilds, guild_id);
  }
  impl_->Notify();
}

// Replaces the channel with the same id, or adds it if the guild has none. The event is
// CHANNEL_UPDATE in both cases.
void Server::UpdateChannel(const std::string& guild_id, const ChannelShape& channel,
                           bool dispatch) {
  {
    std::lock_guard lock(impl_->mu);
    GuildState* g = impl_->FindGuild(guild_id);
    if (!g) return;
    bool found = false;
    for (auto& c : g->shape.channels)
      if (c.id == channel.id) {
        c = channel;
        found = true;
      }
    if (!found) g->shape.channels.push_back(channel);
    // Needed for a channel added just above: FindChannel starts from this map and would not find
    // it otherwise.
    impl_->channel_guild[channel.id] = guild_id;
    if (dispatch)
      impl_->DispatchLocked("CHANNEL_UPDATE", impl_->ChannelJson(channel, guild_id, true),
                            kIntentGuilds, guild_id);
  }
  impl_->Notify();
}

void Server::DeleteChannel(const std::string& guild_id, const std::string& channel_id,
                           bool dispatch) {
  {
    std::lock_guard lock(impl_->mu);
    GuildState* g = impl_->FindGuild(guild_id);
    if (!g) return;
    auto& cs = g->shape.channels;
    auto it = std::find_if(cs.begin(), cs.end(), [&](auto& c) { return c.id == channel_id; });
    if (it == cs.end()) return;
    // The event carries the full channel, so it is built before erase invalidates the iterator.
    Json j = impl_->ChannelJson(*it, guild_id, true);
    cs.erase(it);
    // The index entry goes together with the channel, so FindChannel stops knowing the id and an
    // echo to it is no longer treated as a guild message.
    impl_->channel_guild.erase(channel_id);
    if (dispatch) impl_->DispatchLocked("CHANNEL_DELETE", j, kIntentGuilds, guild_id);
  }
  impl_->Notify();
}

// Giving the role to somebody is a separate step: members list role ids themselves, through
// AddMember for instance.
void Server::AddRole(const std::string& guild_id, const RoleShape& role, bool dispatch) {
  {
    std::lock_guard lock(impl_->mu);
    GuildState* g = impl_->FindGuild(guild_id);
    if (!g) return;
    g->shape.roles.push_back(role);
    if (dispatch)
      impl_->DispatchLocked("GUILD_ROLE_CREATE",
                            {{"guild_id", guild_id}, {"role", impl_->RoleJson(role)}},
                            kIntentGuilds, guild_id);
  }
  impl_->Notify();
}

// Members refer to roles by id, so a changed permission mask takes effect for its holders at the
// next MemberPermissions call. An unknown role is added, but still announced as an update.
void Server::UpdateRole(const std::string& guild_id, const RoleShape& role, bool dispatch) {
  {
    std::lock_guard lock(impl_->mu);
    GuildState* g = impl_->FindGuild(guild_id);
    if (!g) return;
    bool found = false;
    for (auto& r : g->shape.roles)
      if (r.id == role.id) {
        r = role;
        found = true;
      }
    if (!found) g->shape.roles.push_back(role);
    if (dispatch)
      impl_->DispatchLocked("GUILD_ROLE_UPDATE",
                            {{"guild_id", guild_id}, {"role", impl_->RoleJson(role)}},
                            kIntentGuilds, guild_id);
  }
  impl_->Notify();
}

// Removes the role and strips its id from each member, so MemberRoles does not report a role that
// is gone. Only GUILD_ROLE_DELETE is sent, with no event per member, and it goes out even if the
// guild had no such role.
void Server::DeleteRole(const std::string& guild_id, const std::string& role_id, bool dispatch) {
  {
    std::lock_guard lock(impl_->mu);
    GuildState* g = impl_->FindGuild(guild_id);
    if (!g) return;
    auto& rs = g->shape.roles;
    rs.erase(std::remove_if(rs.begin(), rs.end(), [&](auto& r) { return r.id == role_id; }),
             rs.end());
    for (auto& [id, m] : g->members)
      m.roles.erase(std::remove(m.roles.begin(), m.roles.end(), role_id), m.roles.end());
    if (dispatch)
      impl_->DispatchLocked("GUILD_ROLE_DELETE", {{"guild_id", guild_id}, {"role_id", role_id}},
                            kIntentGuilds, guild_id);
  }
  impl_->Notify();
}

// Changes state silently: no event is sent and waiters are not woken, though WaitFor looks again
// within about 50 ms anyway. An unknown channel is ignored.
void Server::SetChannelAccess(const std::string& channel_id, ChannelAccess access) {
  std::lock_guard lock(impl_->mu);
  if (ChannelShape* c = impl_->FindChannel(channel_id, nullptr)) c->bot_access = access;
}

// The mask is stored as given; BotPermissions expands it to all permissions when the administrator
// bit is set.
void Server::SetBotPermissions(const std::string& guild_id, std::uint64_t permissions) {
  std::lock_guard lock(impl_->mu);
  if (GuildState* g = impl_->FindGuild(guild_id)) g->shape.bot_permissions = permissions;
}

// The position is stored on its own and is not worked out from the guild's roles, so a test that
// moves the bot's role must set this as well.
void Server::SetBotHighestRolePosition(const std::string& guild_id, int position) {
  std::lock_guard lock(impl_->mu);
  if (GuildState* g = impl_->FindGuild(guild_id)) g->shape.bot_highest_role_position = position;
}

void Server::SetDmsClosed(const std::string& user_id, bool closed) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->users.find(user_id);
  // Only registered users can be changed. The bot is not reached through this unless a record was
  // also added under its id.
  if (it != impl_->users.end()) it->second.dms_closed = closed;
}

// Opening a DM sends no event. InjectInteraction uses the same helper, so both give one channel
// per user.
std::string Server::OpenDm(const std::string& user_id) {
  std::string id;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->OpenDmLocked(user_id);
  }
  impl_->Notify();
  return id;
}

// Builds a small world with contrasting cases: Alice is owner and administrator, Bob has a nick
// but no roles, Carol has one role, and Dave is registered but belongs to no guild. The channels
// cover full access, no access and no sending.
void Server::SeedExample() {
  using namespace example;
  AddUser({kAlice, "alice", "0", "Alice", "8342729096ea3675442027381ff50dfe", false, false});
  AddUser({kBob, "bob", "0", "Bob", "", false, false});
  AddUser({kCarol, "carol", "1234", "", "a_1269e74af4df7417b13759eae50c83dc", false, true});
  AddUser({kDave, "dave", "0", "", "", false, false});
  GuildShape g;
  g.id = kGuild;
  g.name = "Example Guild";
  g.owner_id = kAlice;
  g.channels = {{kGeneral, "general", 0, 0, "", ChannelAccess::kFull},
                {kAnnounce, "level-ups", 0, 1, "", ChannelAccess::kFull},
                {kVoice, "Voice", 2, 2, "", ChannelAccess::kFull},
                {kHidden, "staff", 0, 3, "", ChannelAccess::kNoAccess},
                {kReadOnly, "rules", 0, 4, "", ChannelAccess::kNoSend}};
  g.roles = {{kGuild, "@everyone", kPermViewChannel | kPermSendMessages, 0, 0, false},
             {kRoleMember, "Member", 0, 1, 0x3498db, false},
             {kRoleVeteran, "Veteran", 0, 2, 0xe67e22, false},
             {kRoleBot, "kovrabot", kPermManageRoles | kPermSendMessages, 10, 0, true},
             {kRoleAdmin, "Admin", kPermAdministrator, 20, 0xe74c3c, false}};
  // Set by hand to match the position of kRoleBot above. It lies between Veteran at 2 and Admin at
  // 20, so there are roles on both sides of the bot.
  g.bot_highest_role_position = 10;
  AddGuild(g);
  // Members come after AddGuild, because AddMember drops entries for a guild it does not know.
  AddMember(kGuild, {kAlice, {kRoleAdmin}, "", std::nullopt});
  AddMember(kGuild, {kBob, {}, "bobby", std::nullopt});
  AddMember(kGuild, {kCarol, {kRoleMember}, "", std::nullopt});
}

// ---------- State ----------

std::vector<std::string> Server::MemberRoles(const std::string& guild_id,
                                             const std::string& user_id) const {
  std::lock_guard lock(impl_->mu);
  auto g = impl_->guilds.find(guild_id);
  if (g == impl_->guilds.end()) return {};
  auto m = g->second.members.find(user_id);
  // An unknown guild, an unknown member and a member with no roles all give the same empty list.
  return m == g->second.members.end() ? std::vector<std::string>{} : m->second.roles;
}

std::vector<Json> Server::GlobalCommands() const {
  std::lock_guard lock(impl_->mu);
  return impl_->global_commands;
}

std::vector<Json> Server::Commands(const std::string& guild_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->commands.find(guild_id);
  return it == impl_->commands.end() ? std::vector<Json>{} : it->second;
}

// Defines getters that return a copy made under mu. A caller can walk the result while the server
// keeps recording, but has to call again to see newer entries.
#define FAKEDISCORD_GETTER(type, name, member) \
  type Server::name() const {                  \
    std::lock_guard lock(impl_->mu);           \
    return impl_->member;                      \
  }
FAKEDISCORD_GETTER(std::vector<CommandEvent>, CommandLog, command_log)
FAKEDISCORD_GETTER(std::vector<SentMessage>, Messages, messages)
FAKEDISCORD_GETTER(std::vector<RoleGrant>, RoleGrants, grants)
FAKEDISCORD_GETTER(std::vector<InteractionReply>, Replies, replies)
FAKEDISCORD_GETTER(std::vector<OriginalEdit>, Edits, edits)
FAKEDISCORD_GETTER(std::vector<RestRequest>, Requests, requests)
FAKEDISCORD_GETTER(std::vector<GatewayFrame>, ClientFrames, frames)
FAKEDISCORD_GETTER(std::vector<GatewayConnection>, Connections, connections)
FAKEDISCORD_GETTER(int, IdentifyCount, identify_count)
FAKEDISCORD_GETTER(int, ResumeCount, resume_count)
FAKEDISCORD_GETTER(std::vector<IdentifyRecord>, IdentifyLog, identify_log)
FAKEDISCORD_GETTER(std::vector<std::string>, Warnings, warnings)
#undef FAKEDISCORD_GETTER

std::vector<SentMessage> Server::MessagesIn(const std::string& channel_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<SentMessage> out;
  for (const auto& m : impl_->messages)
    if (m.channel_id == channel_id) out.push_back(m);
  return out;
}

std::optional<InteractionReply> Server::ReplyTo(const std::string& interaction_id) const {
  std::lock_guard lock(impl_->mu);
  // Returns the first recorded reply with this id, or nothing if there is none yet.
  for (const auto& r : impl_->replies)
    if (r.interaction_id == interaction_id) return r;
  return std::nullopt;
}

// Counts resumes of one shard, with 0 for a shard that never resumed. The overload without an
// argument returns the separate overall counter.
int Server::ResumeCount(int shard) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->resumes_by_shard.find(shard);
  return it == impl_->resumes_by_shard.end() ? 0 : it->second;
}

std::string Server::SessionId() const {
  std::lock_guard lock(impl_->mu);
  // Empty when there has been no session or the newest is no longer alive. LastSequence differs
  // here: it still reports the number of a newest session that has ended.
  return impl_->newest && impl_->newest->alive ? impl_->newest->id : "";
}

int Server::LastSequence() const {
  std::lock_guard lock(impl_->mu);
  return impl_->newest ? impl_->newest->seq : 0;
}

// Lists live sessions across all shard counts, including those without a connection at the moment.
std::vector<ShardSession> Server::ShardSessions() const {
  std::lock_guard lock(impl_->mu);
  std::vector<ShardSession> out;
  for (const auto& [count, shards] : impl_->live) {
    for (const auto& [id, s] : shards) {
      if (!s->alive) continue;
      ShardSession r;
      r.shard_id = id;
      r.shard_count = count;
      r.session_id = s->id;
      r.seq = s->seq;
      // Counts as connected only if the connection still exists and still serves this session, the
      // same test LogAndSendLocked makes before sending.
      if (auto conn = s->conn.lock(); conn && conn->session == s) {
        r.connected = true;
        r.connection = conn->index();
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Maps shard id to session id for the newest session's shard count only. Sessions under another
// count are left out, since their shard ids would collide as keys.
std::map<int, std::string> Server::SessionIds() const {
  std::map<int, std::string> out;
  int count = 0;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->newest) return out;
    // Copied out so that mu can be released before ShardSessions, which takes it itself.
    count = impl_->newest->shard_count;
  }
  for (const auto& s : ShardSessions())
    if (s.shard_count == count) out[s.shard_id] = s.session_id;
  return out;
}

int Server::InvalidRequestCount() const {
  std::lock_guard lock(impl_->mu);
  // The window slides with the clock: a request counts until it is more than ten minutes old.
  // ClearRecords leaves these times alone.
  auto cutoff = Clock::now() - std::chrono::minutes(10);
  int n = 0;
  for (auto t : impl_->invalid_requests)
    if (t >= cutoff) ++n;
  return n;
}

// Drops the recorded traffic and returns how many replies were thrown away. Connections, identify
// and resume counts, sessions and the guild world remain. Afterwards WaitForMessages and
// WaitForRequests count from zero again, while WaitForIdentify, WaitForResume and
// WaitForConnections still count from before.
std::size_t Server::ClearRecords() {
  std::size_t replies = 0;
  {
    std::lock_guard lock(impl_->mu);
    replies = impl_->replies.size();
    impl_->requests.clear();
    impl_->frames.clear();
    impl_->messages.clear();
    impl_->replies.clear();
    impl_->edits.clear();
    impl_->grants.clear();
    impl_->warnings.clear();
    impl_->command_log.clear();
  }
  impl_->Notify();
  return replies;
}

// ---------- Waiting ----------

bool Server::WaitFor(const std::function<bool()>& predicate, milliseconds timeout) const {
  // Tests the predicate, sleeps until something changes, and repeats until the deadline. With a
  // 120 ms timeout and no changes, it is tested at about 0, 50, 100 and 120 ms. It runs at least
  // once, even with a timeout of zero.
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(impl_->wait_mu);
  while (true) {
    // The version is read before the predicate runs. A change made during the test then differs
    // from seen, and the wait below returns at once instead of missing it.
    std::uint64_t seen = impl_->version;
    // wait_mu is not held during the predicate, which may take mu or run for a while. Holding it
    // would block Notify for that time.
    lock.unlock();
    if (predicate()) return true;
    lock.lock();
    // Wake on a change, and at least every 50 ms so that time-based predicates also progress.
    auto wake = std::min(deadline, Clock::now() + milliseconds(50));
    impl_->wait_cv.wait_until(lock, wake, [&] { return impl_->version != seen; });
    // One last test after the deadline, so a change that came in during the final sleep still
    // counts.
    if (Clock::now() >= deadline) {
      lock.unlock();
      return predicate();
    }
  }
}

std::optional<OriginalEdit> Server::WaitForEdit(const std::string& interaction_id,
                                                milliseconds timeout) const {
  std::optional<OriginalEdit> out;
  WaitFor(
      [&] {
        for (const auto& e : Edits()) {
          // There is no early exit, so the latest matching edit wins when an interaction was
          // edited several times. An edit recorded before the call satisfies the wait at once.
          if (e.interaction_id == interaction_id) out = e;
        }
        return out.has_value();
      },
      timeout);
  return out;
}

std::optional<InteractionReply> Server::WaitForReply(const std::string& interaction_id,
                                                     milliseconds timeout) const {
  std::optional<InteractionReply> out;
  // Stores the result while testing it, so the reply that ended the wait is the one returned.
  WaitFor([&] { return (out = ReplyTo(interaction_id)).has_value(); }, timeout);
  return out;
}

// n is a total and not a number of new identifies: after two of them, waiting for a third needs n
// = 3.
bool Server::WaitForIdentify(int n, milliseconds timeout) const {
  return WaitFor([&] { return IdentifyCount() >= n; }, timeout);
}

bool Server::WaitForResume(int n, milliseconds timeout) const {
  return WaitFor([&] { return ResumeCount() >= n; }, timeout);
}

bool Server::WaitForConnections(int n, milliseconds timeout) const {
  return WaitFor(
      [&] {
        // The predicate locks mu itself, as WaitFor calls it with no lock held. Reading the size
        // here also avoids copying the whole list on each round.
        std::lock_guard lock(impl_->mu);
        return static_cast<int>(impl_->connections.size()) >= n;
      },
      timeout);
}

bool Server::WaitForMessages(std::size_t n, milliseconds timeout) const {
  return WaitFor(
      [&] {
        std::lock_guard lock(impl_->mu);
        return impl_->messages.size() >= n;
      },
      timeout);
}

bool Server::WaitForRequests(const std::string& method, const std::string& path_pattern,
                             std::size_t n, milliseconds timeout) const {
  // A method of "*" matches any method, and the path goes through MatchPattern. Requests recorded
  // before the call count too, so n is a total since the last ClearRecords.
  return WaitFor(
      [&] {
        std::lock_guard lock(impl_->mu);
        std::size_t count = 0;
        for (const auto& r : impl_->requests)
          if ((method == "*" || r.method == method) && MatchPattern(path_pattern, r.path)) ++count;
        return count >= n;
      },
      timeout);
}

// ---------- Events ----------

std::string Server::InjectMessage(const MessageShape& m) {
  // Builds the message once, then sends it to each session with the content that session may see.
  // The id is returned even if no session took the event. The message is not added to the list
  // that Messages returns.
  std::string id;
  {
    std::lock_guard lock(impl_->mu);
    Impl& I = *impl_;
    id = I.NextSnowflake();
    Json d = {{"id", id},
              {"type", 0},
              {"channel_id", m.channel_id},
              {"embeds", Json::array()},
              {"attachments", Json::array()},
              {"mention_roles", Json::array()},
              {"mention_everyone", false},
              {"tts", false},
              {"timestamp", IsoTimestamp(std::chrono::system_clock::now())},
              {"edited_timestamp", nullptr},
              {"pinned", false},
              {"flags", 0},
              {"components", Json::array()}};
    // A webhook message uses the webhook's id as its author and gets no member further down, since
    // no guild member wrote it.
    if (!m.webhook_id.empty()) {
      d["webhook_id"] = m.webhook_id;
      d["author"] = {{"id", m.webhook_id},
                     {"username", "Captain Hook"},
                     {"avatar", nullptr},
                     {"discriminator", "0000"},
                     {"bot", true}};
    } else if (const UserShape* u = I.FindUser(m.author_id)) {
      d["author"] = I.UserJson(*u);
    } else {
      d["author"] = I.UserJson(PlaceholderUser(m.author_id));
    }
    Json mentions = Json::array();
    bool mentions_bot = false;
    for (const auto& uid : m.mention_ids) {
      if (uid == I.opt.bot_user.id) mentions_bot = true;
      // Mentioned ids that nobody registered are left out of the array. The bot is always found,
      // so mentions_bot and the array agree.
      if (const UserShape* u = I.FindUser(uid)) mentions.push_back(I.UserJson(*u));
    }
    d["mentions"] = mentions;
    std::uint64_t intent = kIntentDirectMessages;
    bool guild = !m.guild_id.empty();
    if (guild) {
      intent = kIntentGuildMessages;
      d["guild_id"] = m.guild_id;
      if (m.webhook_id.empty()) {
        // An author who is not in the guild, or a guild that is unknown, still gets a member
        // object with no roles.
        MemberShape member{m.author_id, {}, "", std::nullopt};
        if (GuildState* g = I.FindGuild(m.guild_id)) {
          auto it = g->members.find(m.author_id);
          if (it != g->members.end()) member = it->second;
        }
        d["member"] = I.MemberJson(m.guild_id, member, false);
      }
    }
    // Without MESSAGE_CONTENT, guild messages arrive empty unless they mention the bot.
    bool always_visible = !guild || mentions_bot || m.author_id == I.opt.bot_user.id;
    // Loops over the targets instead of calling DispatchLocked, because content can differ: a
    // session with MESSAGE_CONTENT gets the text while another gets an empty string for the same
    // message.
    for (GatewaySession* s : I.TargetsLocked(m.guild_id)) {
      if (!(s->intents & intent)) continue;
      // The whole || expression is the condition. Content is set anew for each session, so nothing
      // carries over from the one before.
      d["content"] = always_visible || (s->intents & kIntentMessageContent) ? m.content : "";
      I.SendDispatchLocked(*s, "MESSAGE_CREATE", d);
    }
  }
  impl_->Notify();
  return id;
}

namespace {
// Fills in the objects behind the ids in command options, grouped as users, members, roles and
// channels. It calls itself for nested options, so values inside subcommands and groups are found
// too. An id the world does not know is left out.
void CollectResolved(Server::Impl& I, const std::string& guild_id, const Json& options,
                     Json& resolved) {
  // Also ends the recursion for an option whose nested options are not a list.
  if (!options.is_array()) return;
  for (const auto& o : options) {
    if (!o.is_object()) continue;
    if (o.contains("options")) CollectResolved(I, guild_id, o["options"], resolved);
    if (!o.contains("value") || !o["value"].is_string()) continue;
    int type = o.value("type", 0);
    std::string v = o["value"].get<std::string>();
    // Option types follow Discord's numbering: 6 is a user, 7 a channel, 8 a role, and 9 a
    // mentionable, which may be either a user or a role and is therefore looked up as both.
    bool user = type == 6 || type == 9;
    bool role = type == 8 || type == 9;
    if (user) {
      if (const UserShape* u = I.FindUser(v)) {
        resolved["users"][v] = I.UserJson(*u);
        if (GuildState* g = I.FindGuild(guild_id)) {
          auto it = g->members.find(v);
          if (it != g->members.end()) {
            Json mj = I.MemberJson(guild_id, it->second, false);
            // Resolved members carry their computed permissions, which MemberJson does not
            // include.
            mj["permissions"] = std::to_string(I.MemberPermissions(*g, it->second));
            resolved["members"][v] = mj;
          }
        }
      }
    }
    if (role) {
      if (GuildState* g = I.FindGuild(guild_id)) {
        for (const auto& r : g->shape.roles)
          if (r.id == v) resolved["roles"][v] = I.RoleJson(r);
      }
    }
    if (type == 7) {
      std::string gid;
      if (ChannelShape* c = I.FindChannel(v, &gid)) {
        // A shortened channel object with full permissions, whatever bot_access says.
        Json cj = {{"id", c->id},
                   {"name", c->name},
                   {"type", c->type},
                   {"permissions", std::to_string(kAllPermissions)}};
        if (!c->parent_id.empty()) cj["parent_id"] = c->parent_id;
        resolved["channels"][v] = cj;
      }
    }
  }
}
}  // namespace

// Builds an interaction as if a user had triggered it, records its state and dispatches it. The
// returned id and token let a test find the reply, and event holds the payload that was sent. This
// works even with no session to receive it.
InjectedInteraction Server::InjectInteraction(const InteractionShape& shape) {
  InjectedInteraction out;
  {
    std::lock_guard lock(impl_->mu);
    Impl& I = *impl_;
    out.id = I.NextSnowflake();
    out.token = I.NextToken();
    // The command id is settled in this order: the one given, the guild's own command of that
    // name, a global one, and finally a new id.
    std::string command_id = shape.command_id;
    if (command_id.empty()) {
      auto it = I.commands.find(shape.guild_id);
      if (it != I.commands.end())
        for (const auto& c : it->second)
          if (c.value("name", "") == shape.command_name) command_id = c.value("id", "");
    }
    // A guild's own command of that name wins over the global one, as with Discord; the data of
    // a global command carries no guild_id.
    bool global = false;
    if (command_id.empty() && shape.command_id.empty()) {
      for (const auto& c : I.global_commands)
        if (c.value("name", "") == shape.command_name) command_id = c.value("id", "");
      // Set only when the name was found among global commands. A global command used in a guild
      // thus has guild_id on the interaction but not inside data.
      global = !command_id.empty();
    }
    // An unregistered command still gets an id, so a test can send a command it never registered.
    if (command_id.empty()) command_id = I.NextSnowflake();
    Json data = {{"id", command_id}, {"name", shape.command_name}, {"type", 1}};
    if (!shape.guild_id.empty() && !global) data["guild_id"] = shape.guild_id;
    if (shape.options.is_array() && !shape.options.empty()) data["options"] = shape.options;
    Json resolved = Json::object();
    CollectResolved(I, shape.guild_id, shape.options, resolved);
    if (!resolved.empty()) data["resolved"] = resolved;

    Json d = {{"id", out.id},
              {"application_id", I.opt.application_id},
              {"type", shape.type},
              {"token", out.token},
              {"version", 1},
              {"locale", "en-US"},
              {"entitlements", Json::array()},
              {"attachment_size_limit", static_cast<std::uint64_t>(I.opt.max_file_size)},
              {"data", data}};
    // Type 1 is a ping, which carries no command data.
    if (shape.type == 1) d.erase("data");
    std::string channel_id = shape.channel_id;
    if (!shape.guild_id.empty()) {
      d["guild_id"] = shape.guild_id;
      d["guild_locale"] = "en-US";
      d["guild"] = {{"id", shape.guild_id}, {"locale", "en-US"}, {"features", Json::array()}};
      d["context"] = 0;
      d["authorizing_integration_owners"] = {{"0", shape.guild_id}};
      GuildState* g = I.FindGuild(shape.guild_id);
      MemberShape member{shape.user_id, {}, "", std::nullopt};
      if (g) {
        auto it = g->members.find(shape.user_id);
        if (it != g->members.end()) member = it->second;
      }
      Json mj = I.MemberJson(shape.guild_id, member, true);
      if (!mj.contains("user")) mj["user"] = I.UserJson(PlaceholderUser(shape.user_id));
      // The value in the shape comes first, even if it is 0. Otherwise it is computed from the
      // stored member, and an unknown guild gives 0.
      std::uint64_t perms = shape.member_permissions ? *shape.member_permissions
                            : g                      ? I.MemberPermissions(*g, member)
                                                     : 0;
      mj["permissions"] = std::to_string(perms);
      d["member"] = mj;
      d["app_permissions"] = std::to_string(g ? I.BotPermissions(*g) : 0);
      std::string gid;
      // An unknown channel leaves out the channel object, while channel_id is still set below from
      // the shape.
      if (ChannelShape* c = I.FindChannel(channel_id, &gid))
        d["channel"] = I.ChannelJson(*c, gid, true);
    } else {
      // A DM interaction without a channel opens the user's DM or reuses it. A channel id given by
      // the test is taken as it is.
      if (channel_id.empty()) channel_id = I.OpenDmLocked(shape.user_id);
      const UserShape* u = I.FindUser(shape.user_id);
      d["user"] = I.UserJson(u ? *u : PlaceholderUser(shape.user_id));
      d["context"] = 1;
      d["app_permissions"] = std::to_string(kAllPermissions & ~kPermAdministrator);
      d["channel"] = I.DmChannelJson(channel_id, shape.user_id);
      d["authorizing_integration_owners"] = {{"0", "0"}};
    }
    d["channel_id"] = channel_id;
    InteractionState st;
    st.id = out.id;
    st.token = out.token;
    st.type = shape.type;
    st.created = Clock::now();
    st.channel_id = channel_id;
    st.guild_id = shape.guild_id;
    // Recorded before the dispatch and under the same lock, so the interaction is already known
    // when an answer to it is looked up under mu.
    I.interactions[out.id] = st;
    // Copied before the dispatch below moves the payload away.
    out.event = d;
    // Intent 0 means no filter: interactions reach a session whatever intents it has.
    I.DispatchLocked("INTERACTION_CREATE", std::move(d), 0, shape.guild_id);
  }
  impl_->Notify();
  return out;
}

int Server::Dispatch(const std::string& event, Json d) {
  // Events of a guild go to its shard: they name it in guild_id, or (the guild events) in id.
  std::string guild_id;
  if (d.is_object()) {
    const char* key = event == "GUILD_CREATE" || event == "GUILD_UPDATE" || event == "GUILD_DELETE"
                          ? "id"
                          : "guild_id";
    // The id is copied out before d is moved below. A payload that is no object, or lacks the key,
    // leaves guild_id empty and goes to shard 0.
    if (auto it = d.find(key); it != d.end() && it->is_string()) guild_id = it->get<std::string>();
  }
  int s;
  {
    std::lock_guard lock(impl_->mu);
    // Sent without an intent filter, so a test can deliver any event to any target session. The
    // result is 0 if no session took it.
    s = impl_->DispatchLocked(event, std::move(d), 0, guild_id);
  }
  impl_->Notify();
  return s;
}

// Sends d_text unchanged, which allows payloads that are not valid JSON. The frames are numbered
// and logged like normal ones.
int Server::DispatchRaw(const std::string& event, const std::string& d_text) {
  int first = 0;
  {
    std::lock_guard lock(impl_->mu);
    Impl& I = *impl_;
    // The text is not parsed (that is its point), so it goes where events of no guild go.
    for (GatewaySession* session : I.TargetsLocked("")) {
      int s = ++session->seq;
      // Only the event name is escaped, through dump(). With s = 7, event X and d_text [1 the
      // frame is {"op":0,"s":7,"t":"X","d":[1}, broken exactly where the test wanted it.
      std::string text = R"({"op":0,"s":)" + std::to_string(s) + R"(,"t":)" + Json(event).dump() +
                         R"(,"d":)" + d_text + "}";
      I.LogAndSendLocked(*session, s, std::move(text));
      if (first == 0) first = s;
    }
    // No session took the event, so nothing changed and there is nobody to wake.
    if (first == 0) return 0;
  }
  impl_->Notify();
  return first;
}

// ---------- Faults ----------

void Server::QueueFault(const std::string& method, const std::string& path_pattern, Fault fault,
                        int times) {
  // Faults are appended in call order and do not replace earlier ones for the same path.
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(QueuedFault{method, path_pattern, std::move(fault), times});
}

void Server::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void Server::SetChannelRateLimit(const std::string& channel_id, int limit, milliseconds window) {
  std::lock_guard lock(impl_->mu);
  // A limit of zero or less removes the channel's own limit; a positive one replaces what was set
  // before.
  if (limit <= 0) {
    impl_->channel_limits.erase(channel_id);
  } else {
    impl_->channel_limits[channel_id] = {limit, window};
  }
}

void Server::SetCdnFile(const std::string& path, std::string bytes,
                        const std::string& content_type) {
  std::lock_guard lock(impl_->mu);
  // Files and redirects share one map keyed by path, so the later call for a path wins. A plain
  // file has status 200 and an empty location.
  impl_->cdn_files[path] = Impl::CdnFile{std::move(bytes), content_type, "", 200};
}

void Server::SetCdnRedirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard lock(impl_->mu);
  // The counterpart of SetCdnFile: no body or content type, only the target and the status the
  // caller chose.
  impl_->cdn_files[path] = Impl::CdnFile{"", "", location, status};
}

}  // namespace fakediscord
