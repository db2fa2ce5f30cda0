// The process's one connection to the sound server: shared by its users while
// any of them uses it, made afresh once none does, and one client of the server
// for the player's output and the volume together.
#include "AudioFixtures.h"
#include "MediaPlayer.h"
#include "OutputVolume.h"
#include "PulseConnection.h"
#include "TestSupport.h"

#include <QtGlobal>
#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

namespace {

TEST(PulseConnection, UsersShareOneUntilNoneIsLeft)
{
    auto first = PulseConnection::join();
    auto second = PulseConnection::join();
    EXPECT_EQ(first, second);
    first->leave();
    auto third = PulseConnection::join();
    EXPECT_EQ(third, second) << "one user was still there";
    second->leave();
    third->leave();
    // Nobody uses it any more, though it is still held (as by a volume that
    // finishes its last write): a newcomer gets a connection of its own.
    auto fresh = PulseConnection::join();
    EXPECT_NE(fresh, first);
    fresh->leave();
}

// How many clients of the server this process has, by the process id each
// client gives the server.
int clientsOfThisProcess()
{
    std::istringstream listing(programOutput({"pactl", "list", "clients"}));
    const std::string mine = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    int count = 0;
    for (std::string line; std::getline(listing, line);)
        if (line.find(mine) != std::string::npos)
            ++count;
    return count;
}

TEST(PulseConnectionOnServer, ThePlayerAndTheVolumeAreOneClient)
{
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        GTEST_SKIP() << "PULSE_SERVER is not set: no private audio server to test against";
    ScratchDir dir;
    TMediaPlayer player;
    player.FileName = makeToneMp3(dir.path(), "t.mp3", 440, 3000);
    player.Open();
    player.Play();
    OutputVolume volume;
    OutputVolume::Caps caps;
    ASSERT_TRUE(waitUntil([&] { return volume.getDevCaps(caps) && player.Position() > 0; }, 10000));
    EXPECT_EQ(clientsOfThisProcess(), 1);
}

} // namespace
