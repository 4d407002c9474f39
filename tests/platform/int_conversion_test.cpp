// int() of JSON values never converts a real outside the range of long long (which is
// undefined): such values, infinities and NaN are refused with their message.
#include <gtest/gtest.h>

#include <limits>

#include "platform/pyformat.h"

namespace {

using json = nlohmann::ordered_json;

TEST(IntConversion, HugeInfiniteAndUndefinedRealsAreRefused) {
    struct Case {
        const char* name;
        json value;
        std::optional<long long> whole;
        const char* error_type;
    };
    // Just below 2^63 doubles lie 1024 apart, so 9223372036854774784 is the last one that fits.
    // 2^63 is one more than the largest long long, while -2^63 is exactly the smallest. Cutting
    // toward zero makes -2.9 into -2, where rounding down would give -3. The big unsigned value is
    // no real at all and is still refused.
    const Case cases[] = {
        {"a real cut toward zero", json(-2.9), -2, ""},
        {"the largest real below 2^63", json(9223372036854774784.0), 9223372036854774784LL, ""},
        {"-2^63", json(-9223372036854775808.0), std::numeric_limits<long long>::min(), ""},
        {"2^63", json(9223372036854775808.0), std::nullopt, "OverflowError"},
        {"1e30", json(1e30), std::nullopt, "OverflowError"},
        {"-1e30", json(-1e30), std::nullopt, "OverflowError"},
        {"infinity", json(std::numeric_limits<double>::infinity()), std::nullopt, "OverflowError"},
        {"NaN", json(std::numeric_limits<double>::quiet_NaN()), std::nullopt, "ValueError"},
        {"an unsigned integer above 2^63", json(18446744073709551615ULL), std::nullopt, "OverflowError"},
        {"the largest long long", json(std::numeric_limits<long long>::max()), std::numeric_limits<long long>::max(), ""},
    };
    for (const Case& c : cases) {
        const qvr::pyformat::IntConversion r = qvr::pyformat::int_of(c.value);
        // A refused value leaves the optional empty and names its error type; a converted one has
        // an empty error type.
        EXPECT_EQ(r.value, c.whole) << c.name;
        EXPECT_EQ(r.error_type, c.error_type) << c.name;
        if (!c.whole) EXPECT_FALSE(r.message.empty()) << c.name;
    }
    EXPECT_EQ(qvr::pyformat::int_of(json(1e30)).message, "int too large to convert: 1e+30");
}

}  // namespace
