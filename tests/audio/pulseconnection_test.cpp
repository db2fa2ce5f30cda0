// The process's one connection to the sound server: shared by its users while
// any of them uses it, made afresh once none does, and one client of the server
// for the player's output and the volume together.
#include "AudioFixtures.h"
#include "MediaPlayer.h"
#include "OutputVolume.h"
#include "PulseConnection.h"
#include "PulseListing.h"
#include "TestSupport.h"

#include <QtGlobal>
#include <gtest/gtest.h>

#include <memory>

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

// How many clients of the server this process has.
int clientsOfThisProcess()
{
    return entriesOfThisProcess(programOutput({"pactl", "list", "clients"}));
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

// A volume made while the connection waits to try again (here: the server's
// address led nowhere) does not answer "nothing" from the failure before it: it
// answers from an attempt of its own, which finds the server there now.
TEST(PulseConnectionOnServer, AVolumeJoiningAFailedConnectionAnswersFromANewAttempt)
{
    const QByteArray server = qgetenv("PULSE_SERVER");
    if (server.isEmpty())
        GTEST_SKIP() << "PULSE_SERVER is not set: no private audio server to test against";
    ScratchDir dir;
    ServerAddress nowhere("unix:" + dir.file("no-server-here"));
    // This test stands in for the player's output: it joins, and the
    // connection's first attempt fails. (A connection that is ready is an
    // earlier test's, whose last users are still going: join again later.)
    auto connection = PulseConnection::join();
    auto failed = [&] {
        connection->lock();
        const bool ready = connection->ready(), waiting = connection->betweenAttempts();
        connection->unlock();
        if (ready) {
            connection->leave();
            connection = PulseConnection::join();
        }
        return waiting;
    };
    ASSERT_TRUE(waitUntil(failed, 10000));

    // Held, the lock keeps the connection between attempts (a failed attempt
    // on a missing socket ends within the lock) while the address is mended
    // and the volume joins.
    connection->lock();
    const bool stillWaiting = connection->betweenAttempts();
    ServerAddress there(server.toStdString());
    auto volume = std::make_unique<OutputVolume>();
    connection->unlock();
    connection->leave();
    ASSERT_TRUE(stillWaiting);

    ASSERT_TRUE(waitUntil([&] { return volume->answered(); }, 10000));
    OutputVolume::Caps caps;
    EXPECT_TRUE(volume->getDevCaps(caps)) << "answered from the attempt that failed before it came";
}

} // namespace
