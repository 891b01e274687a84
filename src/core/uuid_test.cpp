/*
 * Holds the checker to one fixed layout with a table of accepted and refused texts, then checks
 * the generator against it.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

namespace vorrel::core {
namespace {

TEST(Uuid, OnlyTheStandardTextFormIsAUuid) {
    // The path-like text has the right length and hyphens, so only the digit check refuses it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123E4567-E89B-12D3-A456-426614174000", true},
        {"123e4567e89b12d3a456426614174000", false},
        {"{123e4567-e89b-12d3-a456-426614174000}", false},
        {"123e4567-e89b-12d3-a456-42661417400g", false},
        {"123e4567-e89b-12d3-a456-4266141740001", false},
        {"../e4567-e89b-12d3-a456-426614174000", false},
        {"Default", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(isUuid(text), expected) << text;
    EXPECT_TRUE(isUuid(newUuid()));
    EXPECT_NE(newUuid(), newUuid());
}

}  // namespace
}  // namespace vorrel::core
