-- Tables of the leveling bot. Safe to run more than once; the bot itself never runs DDL.

CREATE TABLE IF NOT EXISTS levels (
    guild   bigint NOT NULL,
    user_id bigint NOT NULL,
    level   bigint NOT NULL DEFAULT 0,
    xp      bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (guild, user_id)
);

-- The ranking: by guild, level desc, xp desc, user id.
CREATE INDEX IF NOT EXISTS levels_rank_idx ON levels (guild, level DESC, xp DESC, user_id);

CREATE TABLE IF NOT EXISTS levelsettings (
    guild_id bigint  NOT NULL PRIMARY KEY,
    levelsys boolean NOT NULL,
    message  text    DEFAULT NULL
);

CREATE TABLE IF NOT EXISTS levelup (
    guild_id           bigint NOT NULL PRIMARY KEY,
    levelup_channel_id bigint
);

CREATE TABLE IF NOT EXISTS levelrewards (
    guild_id bigint NOT NULL,
    levelreq bigint NOT NULL,
    role     bigint,
    PRIMARY KEY (guild_id, levelreq)
);

-- Guilds that removed the bot, kept only while FORGET_LEFT_GUILDS_AFTER is set: a guild's rows
-- are deleted once that time has passed since left_at, unless the bot was added back first.
CREATE TABLE IF NOT EXISTS leftguilds (
    guild_id bigint      NOT NULL PRIMARY KEY,
    left_at  timestamptz NOT NULL
);
