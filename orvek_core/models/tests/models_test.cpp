#include "orvek_core/models/models.h"

#include <gtest/gtest.h>

namespace m = orvek_core::models;

TEST(Models, Placeholder) { EXPECT_EQ(m::new_uuid().size(), 36u); }
