#include "core/secret.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace vorrel::core {
namespace {

static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>);
static_assert(std::is_nothrow_move_constructible_v<Secret> && std::is_nothrow_move_assignable_v<Secret>);

// What is left where: a Secret moved from holds nothing, one moved over holds what came, and
// the bytes read back as they went in, zero bytes included. (That nothing is left on the heap
// is the heap test's to show.)
TEST(SecretTest, MovesLeaveTheSourceEmptyAndKeepTheBytesExact) {
    const std::string bytes("pass\0phrase", 11);
    Secret first(bytes);
    first.append("!");
    EXPECT_EQ(first.view(), bytes + "!");

    Secret second(std::move(first));
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second.view(), bytes + "!");

    Secret third("older contents that go");
    third = std::move(second);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(third.view(), bytes + "!");

    third.resize(4);
    EXPECT_EQ(third.view(), "pass");
    third.resize(6);
    EXPECT_EQ(third.view(), std::string_view("pass\0\0", 6));
    third.clear();
    EXPECT_TRUE(third.empty());
}

}  // namespace
}  // namespace vorrel::core
