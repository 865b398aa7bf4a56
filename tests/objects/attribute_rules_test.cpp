#include "objects/object_base.h"

#include <gtest/gtest.h>

namespace useal {
namespace {
TEST(AttributeRules, Placeholder) {}
} // namespace
} // namespace useal
