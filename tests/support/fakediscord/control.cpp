// The line-based control language of the emulator (for the emulator program, /_control and demo
// scripts). One command per line, one line of output (JSON where there is data).

#include <sstream>

#include "support/fakediscord/impl.hpp"

namespace fakediscord {

namespace {

const char* kHelp =
    "commands: "
    "message <user> <channel|dm> <text...> | "
    "command <user> <channel|dm> <name> [options-json] | "
    "messages | replies | commands | grants | requests | state | warnings | "
    "reconnect | invalid-session <true|false> | close <code> | drop | acks <on|off> | "
    "heartbeat | adduser <id> <username> [avatar-hash] | "
    "sessions | shards <n> | concurrency <n> | remaining <n> | max-guilds <n> | "
    "shard <id> <reconnect | invalid-session <true|false> | close <code> [reason] | drop> | "
    "help";

std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.erase(0, 1);
  return rest;
}

Json Err(const std::string& message) { return {{"error", message}}; }

}  // namespace

std::string Server::Control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  Impl& I = *impl_;

  // Users and channels may be named by id or by name.
  auto find_user = [&](const std::string& key) -> std::string {
    std::lock_guard lock(I.mu);
    if (I.users.count(key)) return key;
    for (const auto& [id, u] : I.users)
      if (u.username == key) return id;
    return "";
  };
  auto find_channel = [&](const std::string& key, std::string* guild) -> std::string {
    std::lock_guard lock(I.mu);
    for (const auto& gid : I.guild_order)
      for (const auto& c : I.guilds.at(gid).shape.channels)
        if (c.id == key || c.name == key) {
          *guild = gid;
          return c.id;
        }
    return "";
  };

  // Whether an injected event reached a session (connected, or resumable and logging it).
  auto dispatched = [&] {
    std::lock_guard lock(I.mu);
    return I.dispatches;
  };

  if (cmd.empty() || cmd == "help") return kHelp;
  if (cmd == "message" || cmd == "command") {
    std::string user_key, channel_key;
    in >> user_key >> channel_key;
    std::string user = find_user(user_key);
    if (user.empty()) return Err("unknown user " + user_key).dump();
    std::string guild, channel;
    if (channel_key == "dm") {
      channel = OpenDm(user);
    } else {
      channel = find_channel(channel_key, &guild);
      if (channel.empty()) return Err("unknown channel " + channel_key).dump();
    }
    if (cmd == "message") {
      MessageSpec m;
      m.guild_id = guild;
      m.channel_id = channel;
      m.author_id = user;
      m.content = Rest(in);
      auto before = dispatched();
      std::string id = InjectMessage(m);
      // Without a connected session (or the intent) Discord would not deliver it either.
      return Json({{"message_id", id},
                   {"channel_id", channel},
                   {"delivered", dispatched() > before}})
          .dump();
    }
    std::string name;
    in >> name;
    if (name.empty()) return Err("command needs a name").dump();
    std::string opts = Rest(in);
    InteractionSpec shape;
    shape.guild_id = guild;
    shape.channel_id = channel;
    shape.user_id = user;
    shape.command_name = name;
    if (!opts.empty()) {
      shape.options = Json::parse(opts, nullptr, false);
      if (shape.options.is_discarded() || !shape.options.is_array())
        return Err("options must be a JSON array").dump();
    }
    auto before = dispatched();
    InjectedInteraction ii = InjectInteraction(shape);
    return Json({{"interaction_id", ii.id}, {"delivered", dispatched() > before}}).dump();
  }
  if (cmd == "messages") {
    Json out = Json::array();
    for (const auto& m : Messages())
      out.push_back({{"id", m.id},
                     {"channel_id", m.channel_id},
                     {"guild_id", m.guild_id},
                     {"content", m.content},
                     {"embeds", m.embeds}});
    return out.dump();
  }
  if (cmd == "replies") {
    Json out = Json::array();
    for (const auto& r : Replies()) {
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
  if (cmd == "commands") {
    Json out = Json::array();
    std::vector<std::string> gids;
    {
      std::lock_guard lock(I.mu);
      gids = I.guild_order;
    }
    for (const auto& g : gids)
      for (const auto& c : Commands(g)) out.push_back(c);
    return out.dump();
  }
  if (cmd == "grants") {
    Json out = Json::array();
    for (const auto& g : RoleGrants())
      out.push_back({{"guild_id", g.guild_id},
                     {"user_id", g.user_id},
                     {"role_id", g.role_id},
                     {"reason", g.audit_log_reason}});
    return out.dump();
  }
  if (cmd == "requests") {
    Json out = Json::array();
    for (const auto& r : Requests())
      out.push_back({{"method", r.method}, {"target", r.target}, {"status", r.status}});
    return out.dump();
  }
  if (cmd == "state") {
    Json conns = Json::array();
    for (const auto& c : Connections())
      conns.push_back({{"index", c.index},
                       {"path", c.path},
                       {"query", c.query},
                       {"open", c.open},
                       {"session_id", c.session_id}});
    return Json({{"session_id", SessionId()},
                 {"seq", LastSequence()},
                 {"identifies", IdentifyCount()},
                 {"resumes", ResumeCount()},
                 {"connections", conns}})
        .dump();
  }
  if (cmd == "warnings") return Json(Warnings()).dump();
  if (cmd == "reconnect") {
    SendReconnect();
    return "ok";
  }
  if (cmd == "invalid-session") {
    std::string v;
    in >> v;
    SendInvalidSession(v == "true");
    return "ok";
  }
  if (cmd == "close") {
    int code = 0;
    in >> code;
    if (code < 1000 || code > 4999) return Err("close needs a code 1000-4999").dump();
    CloseGateway(code, Rest(in));
    return "ok";
  }
  if (cmd == "drop") {
    DropGateway();
    return "ok";
  }
  if (cmd == "acks") {
    std::string v;
    in >> v;
    SetHeartbeatAcks(v != "off");
    return "ok";
  }
  if (cmd == "heartbeat") {
    SendHeartbeatRequest();
    return "ok";
  }
  if (cmd == "sessions") {
    Json out = Json::array();
    for (const auto& sh : ShardSessions())
      out.push_back({{"shard", {sh.shard_id, sh.shard_count}},
                     {"session_id", sh.session_id},
                     {"seq", sh.seq},
                     {"connected", sh.connected}});
    return out.dump();
  }
  if (cmd == "shards" || cmd == "concurrency" || cmd == "remaining" || cmd == "max-guilds") {
    int n = -1;
    in >> n;
    if (!in || n < 0 || ((cmd == "shards" || cmd == "concurrency") && n < 1))
      return Err(cmd + " needs a number" +
                 (cmd == "remaining" || cmd == "max-guilds" ? "" : " >= 1"))
          .dump();
    if (cmd == "shards") SetRecommendedShards(n);
    if (cmd == "concurrency") SetMaxConcurrency(n);
    if (cmd == "remaining") SetSessionStartRemaining(n);
    if (cmd == "max-guilds") SetMaxGuildsPerShard(n);
    return "ok";
  }
  if (cmd == "shard") {
    int shard = -1;
    std::string what;
    in >> shard >> what;
    if (shard < 0) return Err("shard <id> <reconnect|invalid-session|close|drop>").dump();
    if (what == "reconnect") {
      SendReconnect(shard);
    } else if (what == "invalid-session") {
      std::string v;
      in >> v;
      SendInvalidSession(v == "true", shard);
    } else if (what == "close") {
      int code = 0;
      in >> code;
      if (code < 1000 || code > 4999) return Err("close needs a code 1000-4999").dump();
      CloseGateway(code, Rest(in), shard);
    } else if (what == "drop") {
      DropGateway(shard);
    } else {
      return Err("shard <id> <reconnect|invalid-session|close|drop>").dump();
    }
    return "ok";
  }
  if (cmd == "adduser") {
    UserSpec u;
    in >> u.id >> u.username >> u.avatar;
    if (!IsSnowflake(u.id) || u.username.empty()) return Err("adduser <id> <username>").dump();
    AddUser(u);
    std::string first_guild;
    {
      std::lock_guard lock(I.mu);
      if (!I.guild_order.empty()) first_guild = I.guild_order.front();
    }
    if (!first_guild.empty()) AddMember(first_guild, MemberSpec{u.id, {}, "", std::nullopt});
    return "ok";
  }
  return Err("unknown command " + cmd + "; " + kHelp).dump();
}

}  // namespace fakediscord
