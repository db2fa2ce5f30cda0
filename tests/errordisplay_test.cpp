/*
 * Checks that applicationTitle drops folder and extension and turns MUSICA into Musica.
 */
#include "ErrorDisplay.h"
#include <gtest/gtest.h>
TEST(ErrorDisplay, Placeholder) { EXPECT_EQ(ErrorDisplay::applicationTitle("/x/MUSICA.EXE"), "Musica"); }
