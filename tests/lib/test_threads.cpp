// Objects shared among threads: a public key, an unlocked secret key and a
// keyring, each made once on the main thread, used by eight threads at once
// to sign, verify and decrypt. One thread's passphrase callback waits until
// another thread's verification has returned: a lock that the library held
// across the callback, for the whole of a call, would keep that
// verification from ever returning. The wait has a limit, so such a lock
// fails the test instead of hanging it. Run under ThreadSanitizer by
// .ci/run (KIVO_TSAN).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"

namespace {

using namespace std::chrono_literals;
constexpr auto patience = 120s;  // far beyond any call, sanitized or not

std::string text(const kivo_buf& b) { return {reinterpret_cast<const char*>(b.data), b.len}; }
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int give_passphrase(void*, int, char* buf, size_t cap, size_t* len)
{
    if (cap < 2)
        return 1;
    std::memcpy(buf, "pw", 2);
    *len = 2;
    return 0;
}

// The two threads' meeting point: the asker's callback says it is asking,
// then waits for the verifier to say its verification has returned.
struct gate {
    std::mutex m;
    std::condition_variable changed;
    bool asking = false;
    bool verified = false;
    bool asker_timed_out = false;
    bool verifier_timed_out = false;
};

int wait_for_verification(void* ctx, int purpose, char* buf, size_t cap, size_t* len)
{
    auto* g = static_cast<gate*>(ctx);
    std::unique_lock lock(g->m);
    g->asking = true;
    g->changed.notify_all();
    if (!g->changed.wait_for(lock, patience, [&] { return g->verified; })) {
        g->asker_timed_out = true;
        return 1;  // declined: the call returns, whatever it holds is let go
    }
    lock.unlock();
    return purpose == KIVO_PASSPHRASE_UNLOCK ? give_passphrase(ctx, purpose, buf, cap, len) : 1;
}

struct shared_objects {
    kivo_pubkey* pk = nullptr;
    kivo_seckey* sk = nullptr;
    kivo_keyring* ring = nullptr;
    std::string pub_text;
    kivo_buf ephemeral = {}, static_key = {}, passphrase = {};  // messages to alice
    std::string message = "a message that eight threads read at once\n";

    shared_objects()
    {
        kivo_error err = {};
        kivo_buf pub = {}, sec = {};
        EXPECT_EQ(kivo_init(), 0);
        EXPECT_EQ(kivo_generate("alice", KIVO_NO_PASSPHRASE, nullptr, nullptr, &pub, &sec, &err), KIVO_OK)
            << err.message;
        pub_text = text(pub);
        EXPECT_EQ(kivo_pubkey_parse(pub.data, pub.len, "alice.pub", &pk, &err), KIVO_OK) << err.message;
        EXPECT_EQ(kivo_seckey_parse(sec.data, sec.len, "alice.sec", &sk, &err), KIVO_OK) << err.message;
        EXPECT_EQ(kivo_seckey_unlock(sk, nullptr, nullptr, &err), KIVO_OK) << err.message;
        EXPECT_EQ(kivo_seckey_sealed(sk), 0);
        EXPECT_EQ(kivo_keyring_parse(pub.data, pub.len, "ring", &ring, &err), KIVO_OK) << err.message;
        EXPECT_EQ(kivo_encrypt(sk, pk, nullptr, nullptr, bytes(message), message.size(), "m", 0, &ephemeral, &err),
                  KIVO_OK)
            << err.message;
        EXPECT_EQ(kivo_encrypt(sk, pk, nullptr, nullptr, bytes(message), message.size(), "m", KIVO_STATIC,
                               &static_key, &err),
                  KIVO_OK)
            << err.message;
        EXPECT_EQ(kivo_encrypt(nullptr, nullptr, give_passphrase, nullptr, bytes(message), message.size(), "m", 0,
                               &passphrase, &err),
                  KIVO_OK)
            << err.message;
        kivo_buf_free(&pub);
        kivo_buf_free(&sec);
        kivo_error_clear(&err);
    }
    ~shared_objects()
    {
        kivo_buf_free(&ephemeral);
        kivo_buf_free(&static_key);
        kivo_buf_free(&passphrase);
        kivo_keyring_free(ring);
        kivo_seckey_free(sk);
        kivo_pubkey_free(pk);
    }
};

// One thread's round of work with the shared objects; the number of calls
// that did not do what they should.
int round_of_work(const shared_objects& o, int thread, int round)
{
    int wrong = 0;
    kivo_error err = {};
    const std::string msg = "thread " + std::to_string(thread) + ", round " + std::to_string(round) + "\n";

    kivo_buf sig = {}, signed_msg = {}, plain = {};
    wrong += kivo_sign(o.sk, bytes(msg), msg.size(), "msg", 0, &sig, &err) != KIVO_OK;
    wrong += kivo_verify(o.pk, nullptr, nullptr, bytes(msg), msg.size(), sig.data, sig.len, "sig", &err) != KIVO_OK;
    wrong += kivo_verify(nullptr, o.ring, nullptr, bytes(msg), msg.size(), sig.data, sig.len, "sig", &err) != KIVO_OK;
    // Another message under this signature fails, and says so.
    wrong += kivo_verify(o.pk, nullptr, nullptr, bytes(msg), msg.size() - 1, sig.data, sig.len, "sig", &err) !=
             KIVO_E_SIGNATURE;

    size_t off = 0, len = 0;
    wrong += kivo_sign(o.sk, bytes(msg), msg.size(), "msg", KIVO_EMBED, &signed_msg, &err) != KIVO_OK;
    wrong += kivo_verify_signed(nullptr, o.ring, "alice", signed_msg.data, signed_msg.len, "msg.sig", &off, &len,
                                &err) != KIVO_OK;
    wrong += std::string(reinterpret_cast<const char*>(signed_msg.data) + off, len) != msg;

    for (const kivo_buf* enc : {&o.ephemeral, &o.static_key}) {
        wrong += kivo_decrypt(o.sk, nullptr, o.ring, nullptr, nullptr, nullptr, enc->data, enc->len, "m.enc", &plain,
                              &err) != KIVO_OK;
        wrong += text(plain) != o.message;
        kivo_buf_free(&plain);
    }
    wrong += kivo_keyring_find(o.ring, "alice") == nullptr;
    wrong += std::strcmp(kivo_pubkey_ident(o.pk), "alice") != 0;

    kivo_buf_free(&sig);
    kivo_buf_free(&signed_msg);
    kivo_error_clear(&err);
    return wrong;
}

TEST(Threads, EightThreadsShareKeysAndKeyringAndNoCallWaitsOnAnother)
{
    const shared_objects o;
    ASSERT_FALSE(::testing::Test::HasFailure());
    constexpr int threads = 8, rounds = 12;
    std::atomic<int> wrong{0};
    gate g;
    std::string asker_plain;
    kivo_status asker_status = KIVO_E_INTERNAL, verifier_status = KIVO_E_INTERNAL;

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            if (t == 0) {
                // The asker: a passphrase message, its callback waiting for
                // the verifier's call to return.
                kivo_buf plain = {};
                asker_status = kivo_decrypt(nullptr, nullptr, nullptr, nullptr, wait_for_verification, &g,
                                            o.passphrase.data, o.passphrase.len, "m.enc", &plain, nullptr);
                asker_plain = text(plain);
                kivo_buf_free(&plain);
            } else if (t == 1) {
                // The verifier: starts once the asker is inside its callback.
                {
                    std::unique_lock lock(g.m);
                    if (!g.changed.wait_for(lock, patience, [&] { return g.asking; }))
                        g.verifier_timed_out = true;
                }
                kivo_buf sig = {};
                kivo_sign(o.sk, bytes(o.message), o.message.size(), "m", 0, &sig, nullptr);
                verifier_status = kivo_verify(nullptr, o.ring, "alice", bytes(o.message), o.message.size(), sig.data,
                                              sig.len, "m.sig", nullptr);
                kivo_buf_free(&sig);
                std::lock_guard lock(g.m);
                g.verified = true;
                g.changed.notify_all();
            }
            for (int r = 0; r < rounds; ++r)
                wrong += round_of_work(o, t, r);
        });
    for (auto& t : pool)
        t.join();

    EXPECT_FALSE(g.verifier_timed_out) << "the asker's callback was never called";
    EXPECT_FALSE(g.asker_timed_out) << "a verification could not return while another call waited in its callback";
    EXPECT_EQ(verifier_status, KIVO_OK);
    EXPECT_EQ(asker_status, KIVO_OK);
    EXPECT_EQ(asker_plain, o.message);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
