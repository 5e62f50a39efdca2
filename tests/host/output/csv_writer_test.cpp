// The CSV writer: one row per publish under a header of the traced names,
// a TIME column's name giving its unit.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/host_process.h"
#include "output/csv_writer.h"
#include "values/catalogue.h"
#include "values/values.h"

namespace {

using namespace korvel1::host;
using korvel1::test::read_file;

// Writes two rows through a CsvWriter, in the order open, declare, row, close, and compares the
// whole file; value_of encodes text by the catalogue's type, so its name must exist there.
RawValue value_of(const char *name, const char *text) {
    return parse_value(catalogue()[*find_variable(name)].type_code, text).value;
}

TEST(CsvWriter, OneRowPerPublishWithEmptyCellsForMissingValues) {
    CsvWriter csv;
    std::string error;
    ASSERT_TRUE(csv.open("t.csv", error)) << error;
    csv.declare({*find_variable("STEP1"), *find_variable("TON0.ET")});
    csv.row(7, 140.0, {value_of("STEP1", "TRUE"), value_of("TON0.ET", "T#20ms")});
    csv.row(8, 160.5, {value_of("STEP1", "FALSE"), std::nullopt});
    csv.close();
    EXPECT_EQ(read_file("t.csv"),
              "tick,time_ms,STEP1,TON0.ET_ns\n7,140.000,1,20000000\n8,160.500,0,\n");
    CsvWriter nowhere;
    EXPECT_FALSE(nowhere.open("no-such-directory/t.csv", error));
    EXPECT_NE(error.find("no-such-directory/t.csv"), std::string::npos);
}

} // namespace
