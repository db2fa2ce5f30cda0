// The path list's store: folders kept once, paths put together again byte
// for byte.
#include "PathStore.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<std::string> pathsOf(const PathStore &store)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < store.size(); ++i)
        out.push_back(store.path(i));
    return out;
}

} // namespace

// Paths of every shape come back as they went in, through appends (whole or
// in pieces) and removals; the name part is what the list shows.
TEST(PathStore, KeepsEveryPathByteForByte)
{
    const std::string longFolder = "/" + std::string(5000, 'd') + "/";
    std::vector<std::string> paths{"/m/a/1.mp3", "C:\\Musica\\2.mp3", "D:3.mp3", "sem pasta.mp3", "/m/a/",
                                   "",           "/m/a/4.mp3",       longFolder + "5.mp3", "/m/b/6.mp3",
                                   "/m/a/7.mp3"};
    PathStore store;
    size_t bytes = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        bytes += paths[i].size();
        if (i % 2 == 0) {
            store.push_back(paths[i]);
        } else {
            store.appendToOpen(std::string_view(paths[i]).substr(0, paths[i].size() / 2));
            store.appendToOpen(std::string_view(paths[i]).substr(paths[i].size() / 2));
            store.closeOpen();
        }
    }
    EXPECT_EQ(pathsOf(store), paths);
    EXPECT_EQ(store.totalBytes(), bytes);
    EXPECT_EQ(store.name(1), "2.mp3");
    EXPECT_EQ(store.name(2), "3.mp3");
    EXPECT_EQ(store.folder(6), "/m/a/");
    for (size_t at : {size_t(0), size_t(4), paths.size() - 3}) {
        store.erase(at);
        paths.erase(paths.begin() + std::ptrdiff_t(at));
        ASSERT_EQ(pathsOf(store), paths) << "after removing " << at;
    }
    store.push_back("/m/b/8.mp3");
    paths.push_back("/m/b/8.mp3");
    EXPECT_EQ(pathsOf(store), paths);
}

// Name parts taken from the store stay as they were, whatever the store does
// afterwards, and the store goes on as if none had been taken.
TEST(PathStore, NamePartsTakenStayAsTheyWere)
{
    const std::vector<std::string> paths{"/m/a/1.mp3", "sem pasta.mp3", "C:\\m\\3.mp3", "/m/a/4.mp3"};
    PathStore store;
    for (const std::string &path : paths)
        store.push_back(path);
    const PathStore::NameParts taken = store.nameParts();
    const std::vector<std::string> names{"1.mp3", "sem pasta.mp3", "3.mp3", "4.mp3"};
    auto expectTaken = [&](const char *after) {
        ASSERT_EQ(taken.size(), names.size()) << after;
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(taken[i], names[i]) << after << ", entry " << i;
    };
    std::vector<std::string> now = paths;
    store.erase(0);
    now.erase(now.begin());
    expectTaken("a removal");
    store.push_back("/m/b/5.mp3");
    store.appendToOpen("/m/a/");
    store.appendToOpen("6.mp3");
    store.closeOpen();
    now.insert(now.end(), {"/m/b/5.mp3", "/m/a/6.mp3"});
    expectTaken("appends");
    EXPECT_EQ(pathsOf(store), now);
    EXPECT_EQ(store.nameParts()[4], "6.mp3");
}

// Many paths at once come out as the same paths one by one: in thousands of
// folders (the folder table grows in the middle of the batch), with paths of
// every shape among them.
TEST(PathStore, ManyAtOnceAsOneByOne)
{
    const std::string longFolder = "/" + std::string(5000, 'd') + "/";
    std::vector<std::string> paths;
    for (int i = 0; i < 20000; ++i)
        paths.push_back("/m/artista " + std::to_string(i % 3001) + "/album " + std::to_string(i % 7) + "/" + std::to_string(i) + ".mp3");
    for (size_t at : {size_t(0), size_t(5), size_t(777), size_t(19999)})
        for (const std::string &odd : {std::string("sem pasta.mp3"), std::string(""), std::string("C:\\m\\x.mp3"),
                                       longFolder + "longa.mp3", std::string("/m/artista 1/album 1/")})
            paths.insert(paths.begin() + std::ptrdiff_t(at), odd);
    PathStore oneByOne, atOnce;
    for (const std::string &path : paths)
        oneByOne.push_back(path);
    atOnce.push_back(paths[0]);
    atOnce.pushMany(std::vector<std::string_view>(paths.begin() + 1, paths.end()));
    EXPECT_EQ(pathsOf(atOnce), paths);
    EXPECT_EQ(atOnce.totalBytes(), oneByOne.totalBytes());
    for (size_t i = 0; i < paths.size(); ++i)
        ASSERT_EQ(atOnce.fileName(i), oneByOne.fileName(i)) << i;
    std::map<std::string_view, const char *> kept; // each folder where it was first found
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string_view folder = atOnce.folder(i);
        if (!folder.empty()) {
            ASSERT_EQ(kept.emplace(folder, folder.data()).first->second, folder.data()) << "kept twice: " << folder;
        }
    }
    EXPECT_EQ(kept.size(), size_t(20000 + 1)) << "every track's own folder, and C:\\m\\";
}

// Each folder is kept once however many tracks it holds, also among
// thousands of others: 20,000 tracks in 2,000 folders cost their name parts
// and the folders' bytes once.
TEST(PathStore, KeepsEachFolderOnce)
{
    PathStore store;
    for (int i = 0; i < 20000; ++i)
        store.push_back("/musica/artista " + std::to_string(i % 2000) + "/faixa " + std::to_string(i) + ".mp3");
    for (int i : {0, 1999, 2000, 19999})
        EXPECT_EQ(store.path(size_t(i)), "/musica/artista " + std::to_string(i % 2000) + "/faixa " + std::to_string(i) + ".mp3");
    EXPECT_EQ(store.folder(0).data(), store.folder(2000).data());
    EXPECT_NE(store.folder(0).data(), store.folder(1).data());

    // An album's tracks one after another, then the albums again: each
    // folder still once, and every track in its own.
    PathStore albums;
    std::vector<std::string> paths;
    for (int round = 0; round < 2; ++round)
        for (const char *album : {"/m/a/", "/m/b/", "/m/a b/", "/m/a/", "C:\\m\\a/"})
            for (int track = 0; track < 3; ++track) {
                paths.push_back(album + std::to_string(track) + ".mp3");
                albums.push_back(paths.back());
            }
    EXPECT_EQ(pathsOf(albums), paths);
    EXPECT_EQ(albums.folder(0).data(), albums.folder(9).data());
    EXPECT_EQ(albums.folder(0).data(), albums.folder(15).data());
    EXPECT_NE(albums.folder(0).data(), albums.folder(6).data());
}
