// The line-based control language of the emulator (for the emulator program, /_control and demo
// scripts). One command per line, one line of output (JSON where there is data).

#include <sstream>

#include "support/fakediscord/impl.hpp"

namespace fakediscord {

namespace {

// One control line on its way through its command: the server, its internals (for lookups the
// public API has no call for) and the rest of the line after the command's name.
struct ControlCall {
  // The struct holds references only, including one to a stream local to Control, so a call must
  // not outlive the Control call that made it.
  Server& server;
  Server::Impl& I;
  std::istringstream& in;
};

// Takes what the reads so far have left, so it has to be a command's last read. Leading blanks go,
// inner and trailing ones stay: after the code in "close 4000  bye now" it returns "bye now". With
// nothing left it returns an empty string.
std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.erase(0, 1);
  return rest;
}

// Callers dump this, and dump escapes quotes and newlines in the message, so an error still fits
// on one line.
Json Err(const std::string& message) { return {{"error", message}}; }

// Users may be named by id or by username.
std::string FindUser(Server::Impl& I, const std::string& key) {
  std::lock_guard lock(I.mu);
  // An id match wins over a user whose username happens to equal the key.
  if (I.users.count(key)) return key;
  for (const auto& [id, u] : I.users)
    if (u.username == key) return id;
  return "";
}

// Guild channels may be named by id or by name (the first guild's first match).
std::string FindChannel(Server::Impl& I, const std::string& key, std::string* guild) {
  std::lock_guard lock(I.mu);
  for (const auto& gid : I.guild_order)
    for (const auto& c : I.guilds.at(gid).shape.channels)
      if (c.id == key || c.name == key) {
        *guild = gid;
        // The guild is written only together with a match. Id and name are compared in the same
        // pass, so a name match in an earlier guild beats an id match in a later one.
        return c.id;
      }
  return "";
}

// Whether an injected event reached a session (connected, or resumable and logging it).
std::uint64_t Dispatched(Server::Impl& I) {
  std::lock_guard lock(I.mu);
  // This is a running total, not a yes or no: callers read it before and after an injection and
  // compare the two.
  return I.dispatches;
}

// Where an injected event happens: "<user> <channel|dm>". Returns an error line, or "" when
// user, guild (empty for a DM) and channel are set.
std::string ReadPlace(ControlCall& c, std::string* user, std::string* guild, std::string* channel) {
  std::string user_key, channel_key;
  c.in >> user_key >> channel_key;
  *user = FindUser(c.I, user_key);
  // The user is resolved first, so a line with both names wrong reports the user.
  if (user->empty()) return Err("unknown user " + user_key).dump();
  // The word "dm" is taken before the channel lookup, so a guild channel of that name can be
  // reached only by its id. This branch leaves the guild as it was, which is empty in the callers'
  // fresh shapes and marks a DM.
  if (channel_key == "dm") {
    *channel = c.server.OpenDm(*user);
  } else {
    *channel = FindChannel(c.I, channel_key, guild);
    if (channel->empty()) return Err("unknown channel " + channel_key).dump();
  }
  return "";
}

std::string RunMessage(ControlCall& c) {
  MessageShape m;
  if (std::string error = ReadPlace(c, &m.author_id, &m.guild_id, &m.channel_id); !error.empty())
    return error;
  // The text is optional here: without one, a message with empty content is injected.
  m.content = Rest(c.in);
  // Must be read before the injection, or the comparison below could not see the increase.
  auto before = Dispatched(c.I);
  std::string id = c.server.InjectMessage(m);
  // Without a connected session (or the intent) Discord would not deliver it either.
  return Json({{"message_id", id},
               {"channel_id", m.channel_id},
               {"delivered", Dispatched(c.I) > before}})
      .dump();
}

std::string RunCommand(ControlCall& c) {
  InteractionShape shape;
  if (std::string error = ReadPlace(c, &shape.user_id, &shape.guild_id, &shape.channel_id);
      !error.empty())
    return error;
  c.in >> shape.command_name;
  if (shape.command_name.empty()) return Err("command needs a name").dump();
  std::string opts = Rest(c.in);
  // Without options the shape keeps its default, an empty array.
  if (!opts.empty()) {
    // With exceptions turned off, malformed text gives a discarded value instead of a throw.
    shape.options = Json::parse(opts, nullptr, false);
    // Valid JSON is not enough: {"name":"level"} parses, but is an object and is refused.
    if (shape.options.is_discarded() || !shape.options.is_array())
      return Err("options must be a JSON array").dump();
  }
  auto before = Dispatched(c.I);
  InjectedInteraction ii = c.server.InjectInteraction(shape);
  return Json({{"interaction_id", ii.id}, {"delivered", Dispatched(c.I) > before}}).dump();
}

std::string RunMessages(ControlCall& c) {
  Json out = Json::array();
  for (const auto& m : c.server.Messages())
    out.push_back({{"id", m.id},
                   {"channel_id", m.channel_id},
                   {"guild_id", m.guild_id},
                   {"content", m.content},
                   {"embeds", m.embeds}});
  return out.dump();
}

std::string RunReplies(ControlCall& c) {
  Json out = Json::array();
  for (const auto& r : c.server.Replies()) {
    // Files are listed by size, not content: uploaded bytes need not be valid UTF-8, and dump
    // throws on strings that are not.
    Json files = Json::array();
    for (const auto& f : r.files)
      files.push_back({{"part", f.part_name},
                       {"filename", f.filename},
                       {"content_type", f.content_type},
                       {"size", f.bytes.size()}});
    out.push_back({{"interaction_id", r.interaction_id},
                   {"type", r.type},
                   {"data", r.data},
                   {"files", files},
                   {"latency_ms", r.latency.count()}});
  }
  return out.dump();
}

std::string RunCommands(ControlCall& c) {
  Json out = Json::array();
  std::vector<std::string> gids;
  {
    // The lock covers only the copy, so the loop below walks a stable list and holds no lock while
    // it calls the public API.
    std::lock_guard lock(c.I.mu);
    gids = c.I.guild_order;
  }
  for (const auto& g : gids)
    for (const auto& cmd : c.server.Commands(g)) out.push_back(cmd);
  return out.dump();
}

std::string RunGrants(ControlCall& c) {
  Json out = Json::array();
  for (const auto& g : c.server.RoleGrants())
    out.push_back({{"guild_id", g.guild_id},
                   {"user_id", g.user_id},
                   {"role_id", g.role_id},
                   {"reason", g.audit_log_reason}});
  return out.dump();
}

std::string RunRequests(ControlCall& c) {
  Json out = Json::array();
  for (const auto& r : c.server.Requests())
    out.push_back({{"method", r.method}, {"target", r.target}, {"status", r.status}});
  return out.dump();
}

std::string RunState(ControlCall& c) {
  Json conns = Json::array();
  for (const auto& conn : c.server.Connections())
    conns.push_back({{"index", conn.index},
                     {"path", conn.path},
                     {"query", conn.query},
                     {"open", conn.open},
                     {"session_id", conn.session_id}});
  // Each accessor is called on its own, so with a client running the values need not belong to one
  // instant.
  return Json({{"session_id", c.server.SessionId()},
               {"seq", c.server.LastSequence()},
               {"identifies", c.server.IdentifyCount()},
               {"resumes", c.server.ResumeCount()},
               {"connections", conns}})
      .dump();
}

std::string RunWarnings(ControlCall& c) { return Json(c.server.Warnings()).dump(); }

std::string RunReconnect(ControlCall& c) {
  c.server.SendReconnect();
  return "ok";
}

std::string RunInvalidSession(ControlCall& c) {
  std::string v;
  c.in >> v;
  // Anything but the exact word "true", a missing word included, counts as false, the variant that
  // also ends the session.
  c.server.SendInvalidSession(v == "true");
  return "ok";
}

std::string RunClose(ControlCall& c) {
  int code = 0;
  c.in >> code;
  // A missing or non-numeric code reads as 0 and fails this range check too.
  if (code < 1000 || code > 4999) return Err("close needs a code 1000-4999").dump();
  c.server.CloseGateway(code, Rest(c.in));
  return "ok";
}

std::string RunDrop(ControlCall& c) {
  c.server.DropGateway();
  return "ok";
}

std::string RunAcks(ControlCall& c) {
  std::string v;
  c.in >> v;
  // Only the exact word "off" disables acknowledgements; any other word, or none, enables them.
  c.server.SetHeartbeatAcks(v != "off");
  return "ok";
}

std::string RunHeartbeat(ControlCall& c) {
  c.server.SendHeartbeatRequest();
  return "ok";
}

std::string RunAddUser(ControlCall& c) {
  UserShape u;
  c.in >> u.id >> u.username >> u.avatar;
  // The stream's state is not tested, because a missing avatar makes the last read fail and is
  // allowed. The fields themselves are checked instead.
  if (!IsSnowflake(u.id) || u.username.empty()) return Err("adduser <id> <username>").dump();
  c.server.AddUser(u);
  std::string first_guild;
  {
    std::lock_guard lock(c.I.mu);
    if (!c.I.guild_order.empty()) first_guild = c.I.guild_order.front();
  }
  // The new user joins the first guild without roles or nickname, and nullopt leaves the
  // permissions to be computed. With no guild the user still exists, just without a membership.
  if (!first_guild.empty())
    c.server.AddMember(first_guild, MemberShape{u.id, {}, "", std::nullopt});
  return "ok";
}

std::string RunSessions(ControlCall& c) {
  Json out = Json::array();
  // The inner pair starts with a number, so it becomes a JSON array such as [0,1] rather than a
  // key and value.
  for (const auto& sh : c.server.ShardSessions())
    out.push_back({{"shard", {sh.shard_id, sh.shard_count}},
                   {"session_id", sh.session_id},
                   {"seq", sh.seq},
                   {"connected", sh.connected}});
  return out.dump();
}

// "<name> <n>" with n >= min: sets a number, or answers why not.
std::string SetNumber(ControlCall& c, const char* name, int min, void (Server::*set)(int)) {
  int n = -1;
  c.in >> n;
  // A failed parse stores 0 in n, which a minimum of 0 would let through, so the stream has to be
  // tested as well. The wording fits minimums of 0 and 1, the ones the callers pass.
  if (!c.in || n < min)
    return Err(std::string(name) + " needs a number" + (min > 0 ? " >= 1" : "")).dump();
  (c.server.*set)(n);
  return "ok";
}

std::string RunShards(ControlCall& c) {
  return SetNumber(c, "shards", 1, &Server::SetRecommendedShards);
}

std::string RunConcurrency(ControlCall& c) {
  return SetNumber(c, "concurrency", 1, &Server::SetMaxConcurrency);
}

std::string RunRemaining(ControlCall& c) {
  // Zero is valid here and leaves no session starts, so a test can provoke the refusal of the next
  // IDENTIFY.
  return SetNumber(c, "remaining", 0, &Server::SetSessionStartRemaining);
}

std::string RunMaxGuilds(ControlCall& c) {
  return SetNumber(c, "max-guilds", 0, &Server::SetMaxGuildsPerShard);
}

// "shard <id> <fault> ...": a gateway fault on that shard's newest connection.
std::string RunShard(ControlCall& c) {
  const std::string usage = Err("shard <id> <reconnect|invalid-session|close|drop>").dump();
  int shard = -1;
  std::string what;
  c.in >> shard >> what;
  // Catches a missing id, which leaves -1, and negative ones. A non-numeric id becomes 0 but stops
  // the stream, so the fault word stays empty and the last branch answers with the usage.
  if (shard < 0) return usage;
  if (what == "reconnect") {
    c.server.SendReconnect(shard);
  } else if (what == "invalid-session") {
    std::string v;
    c.in >> v;
    c.server.SendInvalidSession(v == "true", shard);
  } else if (what == "close") {
    int code = 0;
    c.in >> code;
    if (code < 1000 || code > 4999) return Err("close needs a code 1000-4999").dump();
    c.server.CloseGateway(code, Rest(c.in), shard);
  } else if (what == "drop") {
    c.server.DropGateway(shard);
  } else {
    return usage;
  }
  // Says that the line was understood, not that a connection was hit: without an open one for that
  // shard nothing happens.
  return "ok";
}

// Declared ahead because the table needs its address, while its body needs Help, which reads the
// table.
std::string RunHelp(ControlCall&);

// One row serves both the lookup in Control and the help text, so a new command needs only its
// function and a row.
struct Command {
  const char* name;
  const char* usage;  // as `help` lists it
  std::string (*run)(ControlCall&);
};

// The commands, in the order `help` lists them.
const Command kCommands[] = {
    {"message", "message <user> <channel|dm> <text...>", RunMessage},
    {"command", "command <user> <channel|dm> <name> [options-json]", RunCommand},
    {"messages", "messages", RunMessages},
    {"replies", "replies", RunReplies},
    {"commands", "commands", RunCommands},
    {"grants", "grants", RunGrants},
    {"requests", "requests", RunRequests},
    {"state", "state", RunState},
    {"warnings", "warnings", RunWarnings},
    {"reconnect", "reconnect", RunReconnect},
    {"invalid-session", "invalid-session <true|false>", RunInvalidSession},
    {"close", "close <code>", RunClose},
    {"drop", "drop", RunDrop},
    {"acks", "acks <on|off>", RunAcks},
    {"heartbeat", "heartbeat", RunHeartbeat},
    {"adduser", "adduser <id> <username> [avatar-hash]", RunAddUser},
    {"sessions", "sessions", RunSessions},
    {"shards", "shards <n>", RunShards},
    {"concurrency", "concurrency <n>", RunConcurrency},
    {"remaining", "remaining <n>", RunRemaining},
    {"max-guilds", "max-guilds <n>", RunMaxGuilds},
    {"shard",
     "shard <id> <reconnect | invalid-session <true|false> | close <code> [reason] | drop>",
     RunShard},
    {"help", "help", RunHelp},
};

const std::string& Help() {
  static const std::string help = [] {
    std::string out = "commands: ";
    // The loop variable must stay a reference: its address is compared with the start of the table
    // to leave out the separator before the first entry.
    for (const auto& c : kCommands) out += std::string(&c == kCommands ? "" : " | ") + c.usage;
    return out;
  }();
  return help;
}

std::string RunHelp(ControlCall&) { return Help(); }

}  // namespace

std::string Server::Control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  // An empty or blank line gets the help as plain text, not as an error.
  if (cmd.empty()) return Help();
  // The stream already stands behind the command's name, so each function reads only its
  // arguments.
  ControlCall call{*this, *impl_, in};
  // Names are compared whole and case-sensitively, so "shard" and "shards" do not clash whatever
  // their order in the table.
  for (const auto& c : kCommands)
    if (cmd == c.name) return c.run(call);
  return Err("unknown command " + cmd + "; " + Help()).dump();
}

}  // namespace fakediscord
