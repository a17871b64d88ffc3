/*
 * Checks the two parsers in rebaseline.h on fixed text. differing_paths keeps only the "* " lines.
 * parse_rfc3339_ns gives one instant for a time written with Z, -03:00 or +03:00, pads shorter
 * fractions, and refuses each malformed form listed.
 */
#include "sync/rebaseline.h"

#include <gtest/gtest.h>

namespace tovara {
namespace {

TEST(Rebaseline, DifferingPathsOfACheckReport) {
  EXPECT_EQ(differing_paths("+ so-aqui\n* diff\n= igual\n* sub/n m.txt\n- so-la\n! erro\n"),
            (std::vector<std::string>{"diff", "sub/n m.txt"}));
  EXPECT_TRUE(differing_paths("").empty());
}

TEST(Rebaseline, TimesOfLsjson) {
  const int64_t utc = *parse_rfc3339_ns("2026-12-16T21:48:22.948201372Z");
  EXPECT_EQ(parse_rfc3339_ns("2026-12-16T18:48:22.948201372-03:00"), utc);
  EXPECT_EQ(parse_rfc3339_ns("2026-12-17T00:48:22.948201372+03:00"), utc);
  // ".9482" pads to 948200000, which is 1372 ns less than the full fraction.
  EXPECT_EQ(parse_rfc3339_ns("2026-12-16T21:48:22.9482Z"), utc - 1372);
  EXPECT_EQ(parse_rfc3339_ns("2026-12-16T21:48:22Z"), utc - 948201372);
  EXPECT_EQ(*parse_rfc3339_ns("1970-01-01T00:00:01Z"), 1'000'000'000);
  for (const char* bad : {"", "2026-12-16", "2026-12-16T21:48:22", "2026-12-16T21:48:22.Z", "2026-12-16T21:48:22Zx",
                          "2026-12-16 21:48:22Z", "2026-12-16T21:48:22+0300"})
    EXPECT_EQ(parse_rfc3339_ns(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tovara
