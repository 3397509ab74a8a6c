// The Gateway: HELLO, IDENTIFY/RESUME validation with Discord's close codes, READY and
// GUILD_CREATE, heartbeats, sequence numbers and the replay log, and the test's gateway faults.

#include <algorithm>
#include <limits>

#include "support/fakediscord/impl.hpp"

namespace fakediscord {

namespace {

// Intent bits that exist (0-16, 20, 21, 24, 25); anything else is refused with 4013.
constexpr std::uint64_t kValidIntents =
    ((1ull << 17) - 1) | (1ull << 20) | (1ull << 21) | (1ull << 24) | (1ull << 25);
constexpr std::uint64_t kPrivilegedIntents =
    kIntentGuildMembers | kIntentGuildPresences | kIntentMessageContent;

// 4011 is fatal for the shard count that got it, not for the client: coming back with more shards
// is the answer Discord asks for (see sharding_required_count).
bool IsFatal(int code) { return code == 4004 || code == 4010 || (code >= 4012 && code <= 4014); }

// Codes after which the session cannot be resumed; CloseConnLocked marks it dead for them. 4011
// counts here although IsFatal leaves it out, while a close with 4000 or 4008 keeps the session
// resumable.
bool EndsSession(int code) {
  return code == 4004 || code == 4007 || code == 4009 || (code >= 4010 && code <= 4014);
}

// IDENTIFY and RESUME may carry the token bare or prefixed: "Bot abc" and "abc" both compare as
// "abc". The prefix is matched exactly, including case and the space.
std::string StripBot(const std::string& token) {
  return token.rfind("Bot ", 0) == 0 ? token.substr(4) : token;
}

}  // namespace

// Texts are compared whole, so a message that carries a connection index or a sequence number is a
// new entry for each value.
void Server::Impl::WarnLocked(std::string text) {
  // A client that repeats a mistake on every request must not grow the list without bound.
  constexpr std::size_t kMaxWarnings = 1000;
  if (warnings.size() >= kMaxWarnings) return;
  if (std::find(warnings.begin(), warnings.end(), text) != warnings.end()) return;
  warnings.push_back(std::move(text));
}

// Like the other functions ending in Locked, this expects the caller to hold mu and does not take
// it. Expired entries are skipped. A connection the emulator has closed can still be marked open
// until OnGatewayClosed runs, hence the separate test of server_closed.
std::shared_ptr<WsConn> Server::Impl::NewestConnLocked() {
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
    auto c = it->lock();
    if (!c) continue;
    int i = c->index();
    if (i < static_cast<int>(connections.size()) && connections[i].open && !c->server_closed)
      return c;
  }
  return nullptr;
}

// URL and header mistakes only add warnings: every connection gets its HELLO, so a test can see
// both the mistake and what the client does next.
void Server::Impl::OnGatewayOpen(const std::shared_ptr<WsConn>& conn, const std::string& path,
                                 const std::string& query) {
  {
    std::lock_guard lock(mu);
    if (path != "/gateway" && path != "/gateway/" && path != "/gateway-resume" &&
        path != "/gateway-resume/") {
      WarnLocked("gateway connection to unknown path " + path);
    }
    // A plain substring search, so the parameters may come in either order and beside others.
    if (query.find("v=10") == std::string::npos ||
        query.find("encoding=json") == std::string::npos) {
      WarnLocked("gateway connection " + std::to_string(conn->index()) +
                 " without ?v=10&encoding=json: \"" + query + "\"");
    }
    // CloseConnLocked stores this code. 4011 does not set it, as IsFatal excludes it, so coming
    // back with more shards draws no warning here.
    if (fatal_close_code != 0)
      WarnLocked("client reconnected after the fatal close code " +
                 std::to_string(fatal_close_code));
    if (query.find("compress=") != std::string::npos)
      WarnLocked("gateway connection asked for transport compression");
    if (int i = conn->index(); i < static_cast<int>(connections.size())) {
      // An IPv6 literal in a Host header must be bracketed, or its port cannot be told apart.
      const std::string& host = connections[i].host;
      // A name or IPv4 host with a port has one colon and passes, as does "[::1]:8080"; "::1:8080"
      // has several without a bracket and is reported. The empty test must come first, because
      // front() needs a character.
      if (host.empty() || (std::count(host.begin(), host.end(), ':') > 1 && host.front() != '['))
        WarnLocked("gateway connection " + std::to_string(i) + " with a malformed Host header: \"" +
                   host + "\"");
    }
    Json hello = {{"op", 10},
                  {"d",
                   {{"heartbeat_interval", opt.hello_heartbeat_interval_ms != 0
                                               ? opt.hello_heartbeat_interval_ms
                                               : opt.heartbeat_interval.count()},
                    {"_trace", {"[\"fakediscord\",{\"micros\":0}]"}}}},
                  {"s", nullptr},
                  {"t", nullptr}};
    conn->Send(hello.dump());
  }
  conn->ArmHeartbeatTimer();
  Notify();
}

// Updates the connection's record and detaches its session. Unless the client's close code ends
// the session, it stays alive and a later RESUME can pick it up.
void Server::Impl::OnGatewayClosed(const std::shared_ptr<WsConn>& conn,
                                   std::optional<int> client_code, bool dropped) {
  {
    std::lock_guard lock(mu);
    int i = conn->index();
    if (i < static_cast<int>(connections.size())) {
      auto& rec = connections[i];
      rec.open = false;
      // If the client closed first, its code is stored as it is. After a close by the emulator,
      // the client's code is stored only when none is recorded yet.
      if (client_code && !conn->server_closed) rec.client_close_code = client_code;
      if (client_code && conn->server_closed && !rec.client_close_code)
        rec.client_close_code = client_code;
      // A missing client close frame does not count as a drop once the emulator has sent a close
      // code of its own.
      rec.dropped = dropped && !rec.server_close_code;
    }
    if (auto s = conn->session) {
      // Another connection may have taken the session over by now. A late close of the old one
      // must then neither detach the session from its new connection nor end it.
      if (s->conn.lock() == conn || s->conn.expired()) {
        s->conn.reset();
        // A client close with 1000/1001 ends the session for good, as on Discord.
        if (client_code && !conn->server_closed && (*client_code == 1000 || *client_code == 1001))
          s->alive = false;
      }
    }
  }
  Notify();
}

// Closes the connection and applies what the code means for later: whether the session dies,
// whether reconnecting at all is a mistake, and which shard count was too small. A code such as
// 4000 touches none of these.
void Server::Impl::CloseConnLocked(WsConn& conn, int code, const std::string& reason) {
  conn.Close(code, reason);
  if (EndsSession(code) && conn.session) conn.session->alive = false;
  if (IsFatal(code)) fatal_close_code = code;
  // Covers a 4011 sent after READY or by CloseGateway. When an IDENTIFY is refused with 4011 there
  // is no session yet, so IdentifyLocked records the count itself.
  if (code == 4011 && conn.session) sharding_required_count = conn.session->shard_count;
}

// Matches on the shard id alone: shard 0 of 1 and shard 0 of 2 both qualify, and the newer
// connection wins. A returned connection has a session, so callers may dereference it.
std::shared_ptr<WsConn> Server::Impl::NewestConnOfShardLocked(int shard) {
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
    auto c = it->lock();
    if (!c || c->server_closed || !c->session || c->session->shard_id != shard) continue;
    int i = c->index();
    if (i < static_cast<int>(connections.size()) && connections[i].open) return c;
  }
  return nullptr;
}

// Records the frame first and judges it second, so ClientFrames() also shows frames that are
// refused. Limits are checked here; what an opcode means is left to HandleOpLocked.
void Server::Impl::OnGatewayText(const std::shared_ptr<WsConn>& conn, const std::string& raw) {
  auto close = [&](int code, const char* reason) { CloseConnLocked(*conn, code, reason); };
  {
    std::lock_guard lock(mu);
    bool binary = raw.rfind(std::string("\x01binary", 7), 0) == 0;
    std::string text = binary ? raw.substr(7) : raw;
    auto now = Clock::now();
    GatewayFrame frame;
    frame.connection = conn->index();
    frame.raw = text;
    frame.time = now;
    // With exceptions turned off, bad JSON yields a discarded value instead of throwing. The
    // frame's op then stays -1, as it does for JSON that is not an object or has no integer op,
    // and the check on op below closes with 4002.
    Json msg = Json::parse(text, nullptr, false);
    if (!msg.is_discarded() && msg.is_object() && msg.contains("op") &&
        msg["op"].is_number_integer()) {
      frame.op = msg["op"].get<int>();
      frame.d = msg.contains("d") ? msg["d"] : Json();
    }
    frames.push_back(frame);

    if (conn->server_closed) {
      // Frames after our close frame are only recorded.
    } else {
      // A sliding window over the arrival times of all client frames, heartbeats included. The
      // current frame is added before counting, so with a limit of 120 the 120th frame within the
      // window passes and the 121st closes the connection.
      conn->sends.push_back(now);
      while (!conn->sends.empty() && now - conn->sends.front() > opt.gateway_send_window)
        conn->sends.pop_front();
      // The rate limit is tested before the payload, so an undecodable frame above the limit gets
      // 4008 and not 4002. A payload of 4096 bytes is still accepted, one of 4097 is not.
      if (static_cast<int>(conn->sends.size()) > opt.gateway_send_limit) {
        close(4008, "Rate limited.");
      } else if (binary || text.size() > 4096 || frame.op < 0) {
        close(4002, "Error while decoding payload.");
      } else {
        HandleOpLocked(conn, frame.op, msg, close);
      }
    }
  }
  Notify();
}

// Dispatches one decoded payload by opcode. A missing d is treated as null, which a heartbeat may
// carry but which IDENTIFY and RESUME refuse as undecodable.
void Server::Impl::HandleOpLocked(const std::shared_ptr<WsConn>& conn, int op, const Json& msg,
                                  const CloseFn& close) {
  const Json d = msg.contains("d") ? msg["d"] : Json();
  switch (op) {
    // Heartbeats are accepted before IDENTIFY too; the sequence check simply needs a session to
    // compare with.
    case 1: {
      if (!d.is_null() && !d.is_number_integer()) {
        close(4002, "Error while decoding payload.");
        return;
      }
      if (d.is_number_integer() && conn->session && d.get<long long>() > conn->session->seq)
        WarnLocked("heartbeat carries s=" + std::to_string(d.get<long long>()) +
                   " beyond the last dispatched " + std::to_string(conn->session->seq));
      {
        // Two timers beating on one connection (one survived a reconnect) show up as beats much
        // closer together than the interval, without a server op 1 asking for one.
        auto now = Clock::now();
        // With an interval of 1000 ms, a beat 400 ms after the last one warns and one after 500 ms
        // does not. The first beat has nothing to be measured against, and one server request
        // excuses one beat.
        if (conn->last_beat && !conn->beat_requested &&
            now - *conn->last_beat < opt.heartbeat_interval / 2)
          WarnLocked("gateway connection " + std::to_string(conn->index()) +
                     ": heartbeats closer than half the interval");
        conn->last_beat = now;
        conn->beat_requested = false;
      }
      // The timer is armed again even when acks are off, so SetHeartbeatAcks(false) withholds only
      // the answer and does not make the emulator time out a client that keeps beating.
      conn->ArmHeartbeatTimer();
      if (heartbeat_acks) conn->Send(R"({"op":11})");
      return;
    }
    case 2:
      // The flag is set by an accepted IDENTIFY or RESUME alike, so either opcode after either
      // success gets 4005. Testing it first also keeps such a repeat from using up one of the
      // unanswered counts.
      if (conn->identified) {
        close(4005, "Already authenticated.");
        return;
      }
      // Swallowed before validation: even a wrong token gets no close and no session start is
      // spent. The connection stays unidentified, so the client may try again on it.
      if (unanswered_identifies > 0) {
        --unanswered_identifies;
        return;
      }
      IdentifyLocked(conn, d, close);
      return;
    case 6:
      if (conn->identified) {
        close(4005, "Already authenticated.");
        return;
      }
      if (unanswered_resumes > 0) {
        --unanswered_resumes;
        return;
      }
      ResumeLocked(conn, d, close);
      return;
    // Once the client is identified these opcodes have no effect beyond the recorded frame; tests
    // read them from ClientFrames().
    case 3:
    case 4:
    case 8:
    case 31:
      if (!conn->identified) close(4003, "Not authenticated.");
      return;
    default:
      close(4001, "Unknown opcode.");
      return;
  }
}

// Runs every check before it creates anything, in the order payload, token, intents, properties,
// shard, guild count, identify bucket, session budget. A refused IDENTIFY therefore spends no
// session start and does not restart its bucket's interval. Past the checks it registers the
// session, then sends READY and the shard's guilds.
void Server::Impl::IdentifyLocked(const std::shared_ptr<WsConn>& conn, const Json& d,
                                  const CloseFn& close) {
  if (!d.is_object() || !d.contains("token") || !d["token"].is_string()) {
    close(4002, "Error while decoding payload.");
    return;
  }
  if (StripBot(d["token"].get<std::string>()) != opt.token) {
    close(4004, "Authentication failed.");
    return;
  }
  // The JSON parser stores non-negative integers as unsigned, so a negative number, a fraction or
  // a string gets 4013 just like a missing field.
  if (!d.contains("intents") || !d["intents"].is_number_unsigned()) {
    close(4013, "Invalid intent(s).");
    return;
  }
  std::uint64_t intents = d["intents"].get<std::uint64_t>();
  if (intents & ~kValidIntents) {
    close(4013, "Invalid intent(s).");
    return;
  }
  // Leaves the privileged bits that were asked for but not enabled. With none enabled, asking for
  // GUILD_MEMBERS (value 2) leaves 2 and closes with 4014. Unknown bits were refused above, so
  // 4013 wins when both apply.
  if (intents & kPrivilegedIntents & ~opt.enabled_privileged_intents) {
    close(4014, "Disallowed intent(s).");
    return;
  }
  if (!d.contains("properties") || !d["properties"].is_object()) {
    close(4002, "Error while decoding payload.");
    return;
  }
  const Json& props = d["properties"];
  // Only the properties object itself is required; missing or misnamed keys in it are reported and
  // tolerated.
  for (const char* key : {"os", "browser", "device"}) {
    if (!props.contains(key) || !props[key].is_string()) {
      if (props.contains(std::string("$") + key))
        WarnLocked(std::string("IDENTIFY uses the deprecated $") + key + " property");
      else
        WarnLocked(std::string("IDENTIFY properties lack \"") + key + "\"");
    }
  }
  if (d.value("compress", false)) WarnLocked("IDENTIFY asks for compressed payloads");
  // An IDENTIFY without a shard field counts as shard 0 of 1.
  int shard_id = 0, shard_count = 1;
  if (d.contains("shard")) {
    const Json& sh = d["shard"];
    auto in_range = [](const Json& v, long long lo, long long hi) {
      return v.is_number_integer() && v.get<long long>() >= lo && v.get<long long>() <= hi;
    };
    constexpr long long kMaxInt = std::numeric_limits<int>::max();
    // The order matters: the size is checked before indexing, and the count before it serves as
    // the upper bound for the id. [1, 2] passes; [2, 2] fails because ids run from 0 to 1. Capping
    // the count at the largest int keeps the conversions below from truncating.
    if (!sh.is_array() || sh.size() != 2 || !in_range(sh[1], 1, kMaxInt) ||
        !in_range(sh[0], 0, sh[1].get<long long>() - 1)) {
      close(4010, "Invalid shard.");
      return;
    }
    shard_id = sh[0].get<int>();
    shard_count = sh[1].get<int>();
  }
  // The same count as before is also a mistake: after a 4011 at 2 shards, 2 warns and 3 does not.
  // The IDENTIFY still goes on to the checks below.
  if (sharding_required_count != 0 && shard_count <= sharding_required_count)
    WarnLocked("IDENTIFY with " + std::to_string(shard_count) + " shard(s) after 4011 asked for " +
               "more than " + std::to_string(sharding_required_count));
  std::vector<const GuildState*> mine;
  {
    const auto& by_shard = ShardGuildsLocked(shard_count);
    // A shard without guilds may have no entry, and the list then stays empty. The list holds
    // plain pointers to guild state, used only within this call while mu is held.
    if (auto it = by_shard.find(shard_id); it != by_shard.end()) mine = it->second;
  }
  // A shard holding exactly the maximum is accepted; one guild more is refused.
  if (static_cast<long long>(mine.size()) > max_guilds_per_shard) {
    sharding_required_count = std::max(sharding_required_count, shard_count);
    close(4011, "Sharding required.");
    return;
  }
  auto now = Clock::now();
  // With a concurrency of 2, shards 0 and 2 share bucket 0 and shard 1 uses bucket 1. The lower
  // bound of 1 avoids a division by zero when Options sets 0.
  const int bucket = shard_id % std::max(1, max_concurrency);
  // Because the comparison is strict, an interval of 0 never refuses. The op 9 leaves the
  // connection open and unidentified, so the client can wait and send IDENTIFY again on it.
  if (auto it = last_identify.find(bucket);
      it != last_identify.end() && now - it->second < opt.identify_interval) {
    WarnLocked("IDENTIFY within the identify interval; answered op 9");
    conn->Send(R"({"op":9,"d":false,"s":null,"t":null})");
    return;
  }
  // Must come before the budget test, or starts from a window that has already ended would still
  // count.
  RollSessionWindowLocked(now);
  if (session_starts >= opt.session_start_total) {
    // Discord's rule for running out: it ends every session of the bot and resets its token. The
    // emulator keeps the token (so that a test can go on) but answers as a reset token is
    // answered: 4004 for this IDENTIFY and for every open session.
    WarnLocked("session start limit exhausted");
    close(4004, "Authentication failed.");
    for (auto& w : conns) {
      auto c = w.lock();
      // The asking connection was closed just above, and one without a session has nothing to end,
      // so both are skipped.
      if (!c || c == conn || c->server_closed || !c->session) continue;
      CloseConnLocked(*c, 4004, "Authentication failed.");
    }
    // Also reaches sessions that have no connection at the moment, which could otherwise still be
    // resumed.
    for (auto& [id, s] : sessions) s->alive = false;
    return;
  }
  // live is keyed by shard count and then id, so sessions of different shard counts exist side by
  // side while a new IDENTIFY replaces the one for the same pair. The replaced session stays in
  // sessions, and a RESUME can put it back.
  std::shared_ptr<GatewaySession>& slot = live[shard_count][shard_id];
  if (slot && slot->alive && slot->conn.expired())
    WarnLocked("IDENTIFY while session " + slot->id + " could still be resumed");
  // The IDENTIFY is accepted from here on: the start is spent and the bucket's interval begins.
  ++session_starts;
  last_identify[bucket] = now;

  auto session = std::make_shared<GatewaySession>();
  session->id = RandomHex(32);
  session->intents = intents;
  // The connection owns a reference to the session, while the session only observes the
  // connection; this is why expired() can tell that a client has gone.
  session->conn = conn;
  session->shard_id = shard_id;
  session->shard_count = shard_count;
  sessions[session->id] = session;
  slot = session;
  newest = session;
  conn->identified = true;
  conn->session = session;
  if (conn->index() < static_cast<int>(connections.size())) {
    GatewayConnection& rec = connections[conn->index()];
    rec.session_id = session->id;
    rec.shard_id = shard_id;
    rec.shard_count = shard_count;
    rec.identified = now;
  }
  ++identify_count;
  identify_log.push_back(IdentifyRecord{shard_id, shard_count, now, conn->index()});

  // READY only names the shard's guilds as unavailable; the GUILD_CREATE dispatches after it carry
  // their contents.
  Json stubs = Json::array();
  for (const auto* g : mine) stubs.push_back({{"id", g->shape.id}, {"unavailable", true}});
  Json user = UserJson(opt.bot_user);
  user["verified"] = true;
  user["mfa_enabled"] = false;
  user["email"] = nullptr;
  Json ready = {{"v", 10},
                {"user_settings", Json::object()},
                {"user", user},
                {"session_type", "normal"},
                {"session_id", session->id},
                {"resume_gateway_url", ResumeUrl()},
                {"guilds", stubs},
                {"application", {{"id", opt.application_id}, {"flags", 0}}},
                {"private_channels", Json::array()},
                {"relationships", Json::array()},
                {"presences", Json::array()},
                {"guild_join_requests", Json::array()},
                {"geo_ordered_rtc_regions", Json::array()},
                {"auth", Json::object()},
                {"_trace", {"[\"fakediscord\",{\"micros\":0}]"}}};
  // The shard is echoed only to a client that sent one, although the session always has one.
  if (d.contains("shard")) ready["shard"] = {shard_id, shard_count};
  // READY has to precede the guilds: it gives the client the session id and the guild list that
  // the later dispatches fill in.
  SendDispatchLocked(*session, "READY", std::move(ready));
  for (const auto* g : mine) SendDispatchLocked(*session, "GUILD_CREATE", GuildCreateJson(*g));
  if (opt.invalidate_after_ready) {
    conn->Send(R"({"op":9,"d":false,"s":null,"t":null})");
    // The session is ended as well, so a client that answers the op 9 with a RESUME is refused
    // again.
    session->alive = false;
  }
  // Comes last, when the session is already attached, so CloseConnLocked can end it and record its
  // shard count.
  if (sharding_required_after_ready) CloseConnLocked(*conn, 4011, "Sharding required.");
}

// Steps in whole days so that the reset keeps its time of day however late the call comes. If the
// reset was due at T and it is now T+30h, two steps leave the next one at T+48h. A time exactly
// equal to the reset already opens the new window.
void Server::Impl::RollSessionWindowLocked(Clock::time_point now) {
  while (now >= session_window_reset) {
    session_starts = 0;
    session_window_reset += std::chrono::hours(24);
  }
}

// Rolling the window first puts the reset in the future, so the client never sees a stale count of
// remaining starts.
Json Server::Impl::SessionStartLimitJsonLocked(Clock::time_point now) {
  RollSessionWindowLocked(now);
  auto reset_after = std::chrono::duration_cast<milliseconds>(session_window_reset - now).count();
  return {{"total", opt.session_start_total},
          {"remaining", std::max(0, opt.session_start_total - session_starts)},
          {"reset_after", std::max<long long>(0, reset_after)},
          {"max_concurrency", std::max(1, max_concurrency)}};
}

// Moves an existing session to this connection, replays what the client missed and then sends
// RESUMED. An unknown, ended or too old session is answered with op 9 and the connection stays
// open for an IDENTIFY; a malformed payload, bad token or impossible seq closes it.
void Server::Impl::ResumeLocked(const std::shared_ptr<WsConn>& conn, const Json& d,
                                const CloseFn& close) {
  if (!d.is_object() || !d.contains("token") || !d["token"].is_string() ||
      !d.contains("session_id") || !d["session_id"].is_string() || !d.contains("seq") ||
      !(d["seq"].is_number_integer() || d["seq"].is_null())) {
    close(4002, "Error while decoding payload.");
    return;
  }
  if (StripBot(d["token"].get<std::string>()) != opt.token) {
    close(4004, "Authentication failed.");
    return;
  }
  int i = conn->index();
  std::string path = i < static_cast<int>(connections.size()) ? connections[i].path : "";
  if (path.rfind("/gateway-resume", 0) != 0)
    WarnLocked("RESUME sent to the discovery URL instead of resume_gateway_url");
  auto it = sessions.find(d["session_id"].get<std::string>());
  if (it == sessions.end() || !it->second->alive) {
    // An unknown id and an ended session get the same answer; only the second is worth a warning,
    // as the client did once hold it.
    if (it != sessions.end()) WarnLocked("RESUME of a session that had ended");
    conn->Send(R"({"op":9,"d":false,"s":null,"t":null})");
    return;
  }
  auto session = it->second;
  // A null seq means that nothing was received, so the replay starts from the beginning.
  long long seq = d["seq"].is_null() ? 0 : d["seq"].get<long long>();
  if (seq > session->seq || seq < 0) {
    close(4007, "Invalid seq.");
    // The close above cannot do this: CloseConnLocked ends the session attached to the connection,
    // and this one has not been attached yet.
    session->alive = false;
    return;
  }
  // Dispatches older than the kept log cannot be replayed: like Discord, refuse the resume.
  if (!session->log.empty() && seq + 1 < session->log.front().first) {
    // If the oldest kept dispatch is s=10, a resume from 9 needs 10 onwards and works, while one
    // from 8 would need the discarded 9 and ends here.
    WarnLocked("RESUME from s=" + std::to_string(seq) + " older than the replay log");
    conn->Send(R"({"op":9,"d":false,"s":null,"t":null})");
    session->alive = false;
    return;
  }
  // The previous connection may still look open. It is detached before it is dropped, so that its
  // OnGatewayClosed finds no session and leaves this one alone.
  if (auto old = session->conn.lock(); old && old != conn) {
    old->session = nullptr;
    old->Drop();
  }
  session->conn = conn;
  conn->session = session;
  conn->identified = true;
  // A later IDENTIFY for the same shard may have taken this place; resuming makes this session the
  // shard's receiver again.
  live[session->shard_count][session->shard_id] = session;
  newest = session;
  if (i < static_cast<int>(connections.size())) {
    connections[i].session_id = session->id;
    connections[i].shard_id = session->shard_id;
    connections[i].shard_count = session->shard_count;
  }
  // Stored texts go out unchanged with their original s. From seq 5 with 8 as the last, the client
  // gets 6, 7 and 8, and then RESUMED as 9.
  for (const auto& [s, text] : session->log)
    if (s > seq) conn->Send(text);
  Json resumed = {{"op", 0},
                  {"s", ++session->seq},
                  {"t", "RESUMED"},
                  {"d", {{"_trace", {"[\"fakediscord\",{\"micros\":0}]"}}}}};
  // Sent directly and not added to the log here, so RESUMED uses up a number that a later replay
  // leaves out.
  conn->Send(resumed.dump());
  ++resume_count;
  ++resumes_by_shard[session->shard_id];
}

// ---------- Test controls ----------

void Server::SendReconnect() {
  std::lock_guard lock(impl_->mu);
  // The session is left alive, so the client can answer the reconnect request with a RESUME.
  // Without an open connection the call does nothing.
  if (auto c = impl_->NewestConnLocked()) c->Send(R"({"op":7,"d":null,"s":null,"t":null})");
}

void Server::SendInvalidSession(bool resumable) {
  std::lock_guard lock(impl_->mu);
  auto c = impl_->NewestConnLocked();
  if (!c) return;
  c->Send(resumable ? R"({"op":9,"d":true,"s":null,"t":null})"
                    : R"({"op":9,"d":false,"s":null,"t":null})");
  // Only the session ends; the connection stays open. A connection that has not identified yet has
  // no session to end.
  if (!resumable && c->session) c->session->alive = false;
}

void Server::SendHeartbeatRequest() {
  std::lock_guard lock(impl_->mu);
  if (auto c = impl_->NewestConnLocked()) {
    // Set under the same lock that OnGatewayText takes, so the client's answer cannot be judged as
    // an early beat before the flag is visible.
    c->beat_requested = true;
    c->Send(R"({"op":1,"d":null,"s":null,"t":null})");
  }
}

void Server::CloseGateway(int code, const std::string& reason) {
  std::lock_guard lock(impl_->mu);
  // Takes the same path as the emulator's own closes, so the code has its usual effects: 4009 ends
  // the session, 4000 leaves it resumable.
  if (auto c = impl_->NewestConnLocked()) impl_->CloseConnLocked(*c, code, reason);
}

void Server::DropGateway() {
  std::lock_guard lock(impl_->mu);
  // Leaves the session's state alone, so a client can resume after the drop.
  if (auto c = impl_->NewestConnLocked()) c->Drop();
}

void Server::SetHeartbeatAcks(bool enabled) {
  std::lock_guard lock(impl_->mu);
  impl_->heartbeat_acks = enabled;
}

void Server::InvalidateSessions() {
  std::lock_guard lock(impl_->mu);
  // Open connections still hold their sessions after the maps are cleared; the flag is what marks
  // those as ended.
  for (auto& [id, s] : impl_->sessions) s->alive = false;
  impl_->sessions.clear();
  impl_->live.clear();
}

void Server::SendReconnect(int shard) {
  std::lock_guard lock(impl_->mu);
  if (auto c = impl_->NewestConnOfShardLocked(shard))
    c->Send(R"({"op":7,"d":null,"s":null,"t":null})");
}

void Server::SendInvalidSession(bool resumable, int shard) {
  std::lock_guard lock(impl_->mu);
  auto c = impl_->NewestConnOfShardLocked(shard);
  if (!c) return;
  c->Send(resumable ? R"({"op":9,"d":true,"s":null,"t":null})"
                    : R"({"op":9,"d":false,"s":null,"t":null})");
  // No null check is needed, as the lookup only returns connections that have a session.
  if (!resumable) c->session->alive = false;
}

void Server::CloseGateway(int code, const std::string& reason, int shard) {
  std::lock_guard lock(impl_->mu);
  if (auto c = impl_->NewestConnOfShardLocked(shard)) impl_->CloseConnLocked(*c, code, reason);
}

void Server::HoldGateway(bool held, int shard) {
  std::lock_guard lock(impl_->mu);
  if (auto c = impl_->NewestConnOfShardLocked(shard)) c->SetHold(held);
}

void Server::DropGateway(int shard) {
  std::lock_guard lock(impl_->mu);
  if (auto c = impl_->NewestConnOfShardLocked(shard)) c->Drop();
}

// ---------- Sharding knobs ----------

void Server::SetRecommendedShards(int shards) {
  std::lock_guard lock(impl_->mu);
  impl_->recommended_shards = std::max(1, shards);
}

void Server::SetMaxConcurrency(int buckets) {
  std::lock_guard lock(impl_->mu);
  // Bucket times already recorded are kept, so under the new count they still hold back IDENTIFYs
  // that fall into the same bucket numbers.
  impl_->max_concurrency = std::max(1, buckets);
}

void Server::SetSessionStartRemaining(int remaining) {
  std::lock_guard lock(impl_->mu);
  // Without this, a reset that is already due would run at the next IDENTIFY and wipe out the
  // value set here.
  impl_->RollSessionWindowLocked(Clock::now());
  const int total = impl_->opt.session_start_total;
  // Stored as starts used: with a total of 1000, a remaining of 3 gives 997, so three more
  // IDENTIFYs are accepted and the fourth gets 4004.
  impl_->session_starts = total - std::clamp(remaining, 0, std::max(0, total));
}

void Server::SetMaxGuildsPerShard(int guilds) {
  std::lock_guard lock(impl_->mu);
  // Zero is allowed and refuses every shard that holds a guild, while an empty shard still passes.
  // Open sessions are not checked again.
  impl_->max_guilds_per_shard = std::max(0, guilds);
}

// ---------- Floods ----------

void Server::HoldGateway(bool held) {
  std::lock_guard lock(impl_->mu);
  // The newest connection is looked up on each call, so a release after a reconnect goes to the
  // new connection.
  if (auto c = impl_->NewestConnLocked()) c->SetHold(held);
}

// ---------- Hostile gateway frames ----------

void Server::SetShardingRequiredAfterReady(bool enabled) {
  std::lock_guard lock(impl_->mu);
  impl_->sharding_required_after_ready = enabled;
}

void Server::LeaveUnanswered(int identifies, int resumes) {
  std::lock_guard lock(impl_->mu);
  // The counts replace earlier ones instead of adding to them, so passing 0 cancels what was left.
  impl_->unanswered_identifies = std::max(0, identifies);
  impl_->unanswered_resumes = std::max(0, resumes);
}

void Server::SendGatewayFrame(const std::string& text) {
  std::lock_guard lock(impl_->mu);
  // Bypasses the dispatch path: the frame gets no sequence number and is not kept for replay.
  if (auto c = impl_->NewestConnLocked()) c->Send(text);
}

}  // namespace fakediscord
