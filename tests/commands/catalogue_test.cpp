/*
 * Serialises each command definition and compares it with the entry at the same position in a
 * hand-written catalogue, so order counts too. Normalise is applied to the serialised side alone,
 * which means the catalogue must already be in reduced form. The second test checks Normalise
 * itself, since dropping too much there would hide real differences.
 */
#include <gtest/gtest.h>

#include "commands/catalogue_expected.hpp"
#include "commands/commands.hpp"
#include "discord/json.hpp"

namespace {

TEST(CatalogueTest, EachDefinitionSerialisesToExactlyItsCatalogueEntry) {
  const auto want = catalogue_expected::Commands();
  const auto& all = commands::AllCommands();
  // Fatal, because the loop uses the same index for both lists.
  ASSERT_EQ(all.size(), want.size());
  for (std::size_t n = 0; n < all.size(); ++n) {
    SCOPED_TRACE(all[n]->name);
    // Discord fills these in its copy; a definition that carried them would be refused.
    EXPECT_TRUE(all[n]->id.empty());
    EXPECT_TRUE(all[n]->application_id.empty());
    EXPECT_TRUE(all[n]->guild_id.empty());
    const auto sent = discord::CommandJSON(*all[n]);
    EXPECT_EQ(catalogue_expected::Normalise(sent), want[n])
        << "sent: " << sent.dump() << "\nwant: " << want[n].dump();
  }
}

TEST(CatalogueTest, NormalisationKeepsEveryFieldThatChangesBehaviour) {
  // The comparison above is only as strict as Normalise: it may drop what Discord reads as
  // unset and nothing else.
  auto ping = catalogue_expected::Commands()[0];
  // Added one at a time to a copy of the bare "ping" entry, so that each field has to make the
  // comparison fail by itself.
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, nlohmann::json>>{{"type", 1},
                                                           {"default_member_permissions", "0"},
                                                           {"name_localizations", {{"de", "ping"}}},
                                                           {"dm_permission", false},
                                                           {"nsfw", false}}) {
    auto extra = ping;
    extra[key] = value;
    EXPECT_NE(catalogue_expected::Normalise(extra), ping) << key;
  }
  auto rank = catalogue_expected::Commands()[3];
  auto required = rank;
  required["options"][0]["required"] = true;
  EXPECT_NE(catalogue_expected::Normalise(required), rank);
  auto choices = rank;
  // An empty "choices" list must survive, unlike an empty "options" list.
  choices["options"][0]["choices"] = nlohmann::json::array();
  EXPECT_NE(catalogue_expected::Normalise(choices), rank);
  // The reverse case: both defaults are spelled out inside a nested option, so they vanish only if
  // Normalise descends into "options".
  auto spelledOut = rank;
  spelledOut["options"][0]["required"] = false;
  spelledOut["options"][0]["options"] = nlohmann::json::array();
  EXPECT_EQ(catalogue_expected::Normalise(spelledOut), rank);
}

}  // namespace
