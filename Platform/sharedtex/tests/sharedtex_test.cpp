// Shared textures: creation and opening by name across processes, the keyed mutex, hostile headers.
#include "Platform/sharedtex/sharedtex.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

using Platform::sharedtex::SharedTexture;
namespace st = Platform::sharedtex;

namespace {

std::string FreshName() {
    static std::mt19937_64 rng{static_cast<uint64_t>(getpid()) * 7919u + static_cast<uint64_t>(time(nullptr))};
    const char* alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string name = "Global\\";
    for (int i = 0; i < 30; ++i) name += alphabet[rng() % 62];
    return name;
}

int WaitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST(SharedTexture, NamesAreCheckedAndCreationIsExclusive) {
    for (const char* bad : {"Global\\", "Global\\../../etc", "Global\\a/b", "Global\\a b", ""})
        EXPECT_EQ(SharedTexture::ObjectName(bad), "") << bad;
    EXPECT_EQ(SharedTexture::ObjectName("Global\\Ab9"), "/ivra.tex.Ab9");
    const std::string name = FreshName();
    int error = 0;
    auto t = SharedTexture::Create(name, 64, 32, 87, getuid(), &error);
    ASSERT_TRUE(t) << error;
    EXPECT_EQ(t->Pitch(), 256u);
    struct stat s{};
    const int fd = shm_open(SharedTexture::ObjectName(name).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    fstat(fd, &s);
    close(fd);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    EXPECT_FALSE(SharedTexture::Create(name, 64, 32, 87, getuid(), &error));
    EXPECT_EQ(error, st::kErrorAlreadyExists);
    t.reset();  // the creator removes the name
    EXPECT_FALSE(SharedTexture::Open(name, &error));
    EXPECT_EQ(error, st::kErrorFileNotFound);
}

TEST(SharedTexture, TwoProcessesHandTheTextureOverByKey) {
    const std::string name = FreshName();
    auto writer = SharedTexture::Create(name, 16, 8, 87, getuid());
    ASSERT_TRUE(writer);
    // The texture starts free for key 0 only.
    ASSERT_EQ(writer->AcquireSync(1, 0), st::kWaitTimeout);
    ASSERT_EQ(writer->AcquireSync(0, 0), st::kWaitObject0);
    memset(writer->Bits(), 0x5A, writer->Pitch() * writer->Height());
    ASSERT_TRUE(writer->ReleaseSync(1));
    EXPECT_FALSE(writer->ReleaseSync(1));  // not held any more

    const pid_t reader = fork();
    if (reader == 0) {
        auto t = SharedTexture::Open(name);
        if (!t || t->Width() != 16 || t->Height() != 8) _exit(2);
        if (t->AcquireSync(1, 10000) != st::kWaitObject0) _exit(3);
        for (uint32_t i = 0; i < t->Pitch() * t->Height(); ++i)
            if (t->Bits()[i] != 0x5A) _exit(4);
        t->Bits()[0] = 0x11;
        if (!t->ReleaseSync(0)) _exit(5);
        _exit(0);
    }
    // The writer waits for the reader to give the texture back with key 0.
    EXPECT_EQ(writer->AcquireSync(0, 20000), st::kWaitObject0);
    EXPECT_EQ(writer->Bits()[0], 0x11);
    EXPECT_TRUE(writer->ReleaseSync(1));
    EXPECT_EQ(WaitChild(reader), 0);
}

TEST(SharedTexture, HolderThatEndsAbandonsTheTexture) {
    const std::string name = FreshName();
    auto writer = SharedTexture::Create(name, 4, 4, 87, getuid());
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->AcquireSync(0, 0), st::kWaitObject0);
    ASSERT_TRUE(writer->ReleaseSync(1));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t reader = fork();
    if (reader == 0) {
        auto t = SharedTexture::Open(name);
        if (!t || t->AcquireSync(1, 10000) != st::kWaitObject0) _exit(2);
        if (write(ready[1], "x", 1) != 1) _exit(3);
        _exit(0);  // ends holding the texture, without its destructor
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(WaitChild(reader), 0);
    EXPECT_EQ(writer->AcquireSync(0, 20000), st::kWaitAbandoned);
    EXPECT_TRUE(writer->ReleaseSync(1));
    close(ready[0]);
    close(ready[1]);
}

TEST(SharedTexture, HeaderThatLiesAboutItsSizeIsRefused) {
    const std::string name = FreshName();
    auto t = SharedTexture::Create(name, 8, 8, 87, getuid());
    ASSERT_TRUE(t);
    // Rewrite the header's height so its rows would run past the object.
    const int fd = shm_open(SharedTexture::ObjectName(name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(map, MAP_FAILED);
    uint32_t* words = static_cast<uint32_t*>(map);
    words[3] = 100000;  // height
    int error = 0;
    EXPECT_FALSE(SharedTexture::Open(name, &error));
    EXPECT_EQ(error, st::kErrorBadFormat);
    munmap(map, 4096);
}
