#include <gtest/gtest.h>

#include "internal/web/commands.h"

namespace corvellan::web {
namespace {

TEST(FolderDestinationTest, Table) {
  const std::string relative = "use um nome de pasta relativo, como Shiurim";
  const std::string invalid = "nome de pasta inválido";
  struct Case {
    std::string folder, want, error;
  } cases[] = {
      {"", "corvellan:Shiurim", ""},
      {" \t\n ", "corvellan:Shiurim", ""},
      {" Aulas/2024 ", "corvellan:Aulas/2024", ""},
      {"Aulas de Tehilim", "corvellan:Aulas de Tehilim", ""},
      {"/Aulas", "", relative},
      {"a\\b", "", relative},
      {"C:x", "", relative},
      {"Aulas\nx", "", relative},
      {"Aulas\rx", "", relative},
      {"a//b", "", invalid},
      {"a/./b", "", invalid},
      {"../x", "", invalid},
      {"Aulas/", "", invalid},
      {".", "", invalid},
  };
  for (const auto& c : cases) {
    auto got = folderDestination(c.folder);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.folder << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.folder;
    } else {
      ASSERT_FALSE(got.ok()) << c.folder;
      EXPECT_EQ(got.error().Message(), c.error) << c.folder;
    }
  }
}

TEST(StartupArgumentsTest, ReproduceTheRun) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    RunMode mode;
    V want;
  } cases[] = {
      {"trusted site with archive",
       {false, "https://biblioteca.example", false, "", "/home/u/Music/Corvellan"},
       {"--trusted-computer", "--site", "https://biblioteca.example", "--keep-recordings", "/home/u/Music/Corvellan"}},
      {"borrowed drive", {true, "", false, "", ""}, {"--site", ""}},
      {"trusted local", {false, "", true, "/srv/aulas", ""},
       {"--trusted-computer", "--site", "", "--local-destination", "/srv/aulas"}},
      {"trusted local with archive", {false, "", true, "/srv/aulas", "/a"},
       {"--trusted-computer", "--site", "", "--local-destination", "/srv/aulas", "--keep-recordings", "/a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(startupArguments(c.mode), c.want) << c.name;
}

}  // namespace
}  // namespace corvellan::web
