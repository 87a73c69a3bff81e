/*
 * Sends DNS queries over lasting TLS connections, one for each distinct peer, and reports outcomes
 * through a handler. ask queues a query on the peer's dot_connection, opening it when closed;
 * serve feeds it socket events, which carry it through connect, handshake, reading and writing,
 * and sweep applies the time limits. Connections do not call the handler: they push completions
 * onto the client's shared done_ list, and dispatch hands them out, so a handler may ask again
 * without entering a connection in mid-step. start has to succeed before ask is of use.
 */
#include "tls/dot_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "base/debug_log.h"
#include "base/system_log.h"
#include "dns/dns_message.h"
#include "dns/dns_stream.h"

namespace {

// The most plaintext one TLS record carries, so a single SSL_read can take a whole record.
constexpr std::size_t READ_CHUNK = 16384;

// The text of the first error OpenSSL queued (and the queue emptied), or fallback.
std::string ssl_error_text(const char* fallback) {
    // The oldest error is nearest the cause. The others have to go too: SSL_get_error looks at the
    // same queue, and a leftover would distort the next result.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Base64 of the SHA-256 of cert's SubjectPublicKeyInfo (DER), "" when it cannot be made.
std::string spki_pin(X509* cert) {
    unsigned char* der = nullptr;
    // With der null OpenSSL allocates the buffer, which OPENSSL_free must give back once the
    // length is positive.
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (len <= 0) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    const int ok = EVP_Digest(der, static_cast<std::size_t>(len), digest, &digest_len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (ok != 1) return {};
    // Base64 makes 4 characters of 3 bytes, the last group padded, and EVP_EncodeBlock adds a NUL.
    // The largest digest, 64 bytes, needs 4 * 22 + 1 = 89; the 32 bytes of SHA-256 give 44
    // characters.
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int text_len = EVP_EncodeBlock(text, digest, static_cast<int>(digest_len));
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(text_len));
}

// The socket BIO of OpenSSL writes with write(), which raises SIGPIPE on a connection the
// peer reset; this one is the same but for send(MSG_NOSIGNAL), so that a closed upstream is
// an error to handle, never a signal.
int nosignal_write(BIO* bio, const char* data, int len) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    // send sets errno on failure alone; cleared first, it cannot pass on a stale value as the
    // cause of a failed write.
    errno = 0;
    const ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    BIO_clear_retry_flags(bio);
    // SSL_get_error turns this flag into SSL_ERROR_WANT_WRITE. Without it a full send buffer would
    // look like a broken connection.
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

// Built at the first call and kept for the life of the process. If that fails, the null is
// remembered and open refuses from then on. The other callbacks are those of OpenSSL's socket BIO,
// so setting and reading the descriptor work as they do there.
BIO_METHOD* nosignal_socket() {
    static BIO_METHOD* const method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "nosignal socket");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, nosignal_write);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

// Accepts every chain: with a pin, the pin alone decides, after the handshake.
int accept_chain(int, X509_STORE_CTX*) { return 1; }

}  // namespace

std::string dot_counters_text(const dot_counters& c) {
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    char line[400];
    // Eight numbers of up to 20 digits and about 120 characters of fixed text stay well below 400.
    std::snprintf(line, sizeof line,
                  "statistics over TLS: connections %llu (verified %llu, resumed %llu, failed %llu, closed idle %llu), "
                  "queries %llu, answers %llu (%llu matching no query)",
                  u(c.connects), u(c.handshakes), u(c.resumed), u(c.failures), u(c.idle_closes), u(c.queries),
                  u(c.answers), u(c.unmatched));
    return line;
}

// The name and the pin count as much as the address, since a connection was verified against them;
// a peer that differs in one gets a connection of its own.
bool dot_peer_equal(const dot_peer& a, const dot_peer& b) noexcept {
    return a.address == b.address && a.name == b.name && a.pin == b.pin;
}

// A peer on port 8853 with a name and a pin reads address@8853#name^sha256/pin. The default port
// and empty parts are left out.
std::string dot_peer_text(const dot_peer& peer) {
    std::string text = peer.address.log_text().c_str();
    if (peer.address.port() != DOT_PORT) text.append("@").append(std::to_string(peer.address.port()));
    if (!peer.name.empty()) text.append("#").append(peer.name);
    if (!peer.pin.empty()) text.append("^sha256/").append(peer.pin);
    return text;
}

// One connection to one TLS upstream, and what outlives it: the session ticket to offer
// next time and the upstream's outage.
class dot_connection {
public:
    // closed leads to connecting, or straight to handshaking when connect succeeds at once, and
    // then to open. drop_socket leads back to closed from wherever it stands.
    enum class phase { closed, connecting, handshaking, open };

    // text_ is made from the member peer_, as the parameter has been moved from by then; this
    // relies on peer_ being declared before text_.
    dot_connection(dot_client& owner, dot_peer peer)
        : owner_(owner), peer_(std::move(peer)), text_(dot_peer_text(peer_)) {}
    // drop_socket uses owner_, so the client's members must still exist when a connection is
    // destroyed.
    ~dot_connection() {
        drop_socket(true);
        if (session_ != nullptr) SSL_SESSION_free(session_);
    }
    dot_connection(const dot_connection&) = delete;
    dot_connection& operator=(const dot_connection&) = delete;

    const dot_peer& peer() const noexcept { return peer_; }
    std::uint64_t wait_id() const noexcept { return wait_id_; }
    phase state() const noexcept { return phase_; }
    std::size_t queries() const noexcept { return queries_.size(); }
    bool down(std::int64_t now) const noexcept { return now < down_until_; }

    // Queues one query, opening the connection when needed; false (nothing queued) with why.
    bool ask(std::span<const std::uint8_t> query, std::uint64_t cookie, std::int64_t now, const char** why) {
        // A refusal leaves nothing queued, so a cookie for which ask returned false gets no
        // completion later.
        if (down(now)) return refuse(why, "upstream down");
        if (queries_.size() >= DOT_QUERIES_MAX) {
            debug_log("TLS upstream %s: too many queries waiting, query refused\n", text_.c_str());
            return refuse(why, "too many queries");
        }
        // A DNS header takes 12 bytes, and match needs the ID in its first two.
        if (query.size() < 12 || query.size() > DNS_STREAM_MESSAGE_MAX) return refuse(why, "malformed");
        // open can fail and end what is queued, or get through the handshake within this call. The
        // query is added afterwards, so it is not reported twice, once by the return value and
        // once as a completion.
        if (phase_ == phase::closed && !open(now)) return refuse(why, reason_);
        queries_.push_back(pending{cookie, std::vector<std::uint8_t>(query.begin(), query.end()),
                                   now + DOT_QUERY_MS, -1, false, false});
        last_used_ = now;
        // Written at the next flush, with the others of the same wake-up: one TLS record
        // and one send for them all.
        if (phase_ == phase::open) commit(queries_.back(), now);
        return true;
    }

    // Forgets the query of cookie: its answer, should one come, is taken without a word.
    bool cancel(std::uint64_t cookie) noexcept {
        for (auto it = queries_.begin(); it != queries_.end(); ++it) {
            if (it->canceled || it->cookie != cookie) continue;
            if (it->committed < 0) {
                queries_.erase(it);  // never written: nothing can answer it
            } else {
                // Kept until its answer, its deadline or the loss of the connection, so that a
                // late answer is recognised and not counted as unmatched.
                it->canceled = true;
            }
            return true;
        }
        return false;
    }

    void on_event(std::uint32_t events, std::int64_t now) {
        if (phase_ == phase::connecting) {
            // Writability, an error or a hang-up tells that the connect has ended, well or badly;
            // SO_ERROR then holds the result.
            if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(sock_.get(), SOL_SOCKET, SO_ERROR, &error, &len) < 0) error = errno;
            if (error != 0) {
                fail(now, "could not connect : " + std::string(std::strerror(error)), "connection failed");
                return;
            }
            // Goes on into the handshake at once, because the client speaks first in TLS and no
            // event would come from waiting to read.
            phase_ = phase::handshaking;
        }
        if (phase_ == phase::handshaking) {
            handshake(now);
            return;
        }
        if (phase_ != phase::open) return;
        // Reading, and then writing, can end in fail or lost, which close the connection or begin
        // another; hence the phase is tested again before each next step. Reading first also takes
        // in answers already here before a failing write drops them.
        read_in(now);
        if (phase_ == phase::open) write_out(now);
        if (phase_ == phase::open) rearm();
    }

    // The time limits: connection and handshake, each query's, idleness.
    void sweep(std::int64_t now) {
        // One deadline, set in open, covers the connect and the handshake together.
        if ((phase_ == phase::connecting || phase_ == phase::handshaking) && now >= phase_deadline_) {
            fail(now, "handshake timed out", "handshake timed out");
            return;
        }
        bool silent = false;
        for (auto it = queries_.begin(); it != queries_.end();) {
            if (now < it->deadline) {
                ++it;
                continue;
            }
            if (!it->canceled) {
                // Silent means that nothing was read since the query was committed. Committed at
                // 1000 with the last read at 1000 or before, the connection is given up; with a
                // read at 1001 just this query times out.
                if (phase_ == phase::open && it->committed >= 0 && last_read_ <= it->committed) silent = true;
                owner_.done_.push_back({it->cookie, {}, "timed out"});
            }
            it = queries_.erase(it);
        }
        // Acted on after the loop, because fail empties queries_ and would invalidate the
        // iterator.
        if (silent) {
            fail(now, "no answer within " + std::to_string(DOT_QUERY_MS / 1000) + " s, connection given up",
                 "connection failed");
            return;
        }
        // last_used_ moves with ask and with a finished handshake, not with answers. This close
        // counts as no failure, so the next ask may connect again at once.
        if (phase_ == phase::open && queries_.empty() && now - last_used_ >= DOT_IDLE_MS) {
            ++owner_.counters_.idle_closes;
            debug_log("TLS upstream %s: idle for %lld s, connection closed\n", text_.c_str(),
                      static_cast<long long>(DOT_IDLE_MS / 1000));
            drop_socket(false);
        }
    }

    // Writes what was committed since the last flush.
    void flush(std::int64_t now) {
        // With want_write_ set the socket was full at the last try and EPOLLOUT is awaited;
        // on_event sends the rest when there is space.
        if (phase_ != phase::open || out_sent_ >= out_.size() || want_write_) return;
        write_out(now);
        if (phase_ == phase::open) rearm();
    }

    // The next time limit, -1 for none.
    std::int64_t next_deadline() const noexcept {
        // Mirrors the limits in sweep: one added there has to be added here too, or the caller
        // would sleep past it. Canceled queries count as well, since sweep must remove them.
        std::int64_t next = -1;
        const auto take = [&](std::int64_t t) { next = next < 0 ? t : std::min(next, t); };
        if (phase_ == phase::connecting || phase_ == phase::handshaking) take(phase_deadline_);
        for (const pending& q : queries_) take(q.deadline);
        if (phase_ == phase::open && queries_.empty()) take(last_used_ + DOT_IDLE_MS);
        return next;
    }

    // Closes without a byte more; every query ends with why. Keeps the session ticket.
    void abandon(const char* why) {
        // No outage is recorded, so the peer can be asked again without a retry time.
        drop_socket(true);
        end_all(why);
    }
    // Forgets the outage (the link went down: the next failure is a new outage).
    void forget_outage() noexcept {
        down_until_ = 0;
        backoff_ = DOT_RETRY_MS;
    }

    // The session ticket the upstream just gave; owned from now on.
    void keep_session(SSL_SESSION* session) noexcept {
        // The latest ticket replaces the one before, so open offers the most recent.
        if (session_ != nullptr) SSL_SESSION_free(session_);
        session_ = session;
    }

private:
    struct pending {
        // The caller's own handle for the query, given back unchanged with its outcome.
        std::uint64_t cookie;
        // Needed after sending too: match compares an answer's question with it, and lost may have
        // it sent again.
        std::vector<std::uint8_t> bytes;
        // Fixed in ask; asking again on a new connection does not extend it.
        std::int64_t deadline;
        std::int64_t committed;  // when it went into the write buffer of an open connection; -1 not yet
        bool resent;             // asked again on a new connection once already
        bool canceled;
    };

    // Stores the pointer, not a copy, so text has to be a literal or live as long as one.
    bool refuse(const char** why, const char* text) const {
        if (why != nullptr) *why = text;
        return false;
    }

    // Begins the TCP connection and the TLS session on it. False with reason_ set.
    bool open(std::int64_t now) {
        // A connect that fails goes through fail and starts the retry time. Local obstacles (no
        // link, no socket, no TLS session, no name, no place in the wait set) return false without
        // one, so the next ask tries again.
        if (owner_.link_up_ && !owner_.link_up_()) {
            reason_ = "link down";
            return false;
        }
        // Stays in a local until nothing more can fail, so that an early return closes it and the
        // members remain those of a closed connection.
        unique_fd sock{::socket(peer_.address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
        if (sock.get() < 0) {
            debug_perror(("TLS upstream " + text_ + ": could not create socket").c_str());
            reason_ = "connection failed";
            return false;
        }
        // Queries are already gathered into one write, so holding small segments back in the
        // kernel would just delay them.
        const int one = 1;
        ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_storage peer{};
        const socklen_t peer_len = peer_.address.to_sockaddr(&peer);
        ++owner_.counters_.connects;
        bool connected = true;
        if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), peer_len) < 0) {
            // For a non-blocking socket this is the normal course; on_event learns the result.
            if (errno != EINPROGRESS) {
                const int error = errno;
                fail(now, "could not connect : " + std::string(std::strerror(error)), "connection failed");
                reason_ = "connection failed";
                return false;
            }
            connected = false;
        }
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(owner_.ctx_.get()));
        BIO* bio = nosignal_socket() != nullptr ? BIO_new(nosignal_socket()) : nullptr;
        // Until SSL_set_bio the two have separate owners and are freed one by one. After it
        // SSL_free releases the BIO as well.
        if (ssl == nullptr || bio == nullptr) {
            if (ssl != nullptr) SSL_free(ssl);
            if (bio != nullptr) BIO_free(bio);
            debug_log("TLS upstream %s: could not make a TLS session: %s\n", text_.c_str(),
                      ssl_error_text("out of memory").c_str());
            reason_ = "connection failed";
            return false;
        }
        // BIO_NOCLOSE leaves the descriptor to sock; otherwise it would be closed twice.
        BIO_set_fd(bio, sock.get(), BIO_NOCLOSE);
        SSL_set_bio(ssl, bio, bio);
        // The way back for keep_new_session, which is given the SSL alone. It holds as long as
        // this object stays at its address.
        SSL_set_app_data(ssl, this);
        SSL_set_connect_state(ssl);
        const bool has_name = !peer_.name.empty();
        // Sent with a pin too, as a server may choose its certificate by the name.
        if (has_name) SSL_set_tlsext_host_name(ssl, peer_.name.c_str());
        if (peer_.pin.empty()) {
            SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
            // A valid chain alone shows that an authority vouches for some host. SSL_set1_host
            // ties it to this one, so without a pin a name is required.
            if (!has_name || SSL_set1_host(ssl, peer_.name.c_str()) != 1) {
                SSL_free(ssl);
                debug_log("TLS upstream %s: no name to verify the certificate against\n", text_.c_str());
                reason_ = "connection failed";
                return false;
            }
        } else {
            SSL_set_verify(ssl, SSL_VERIFY_PEER, accept_chain);
        }
        // SSL_set_session takes a reference of its own, so session_ remains to be freed here. A
        // ticket the server turns down leads to a full handshake.
        if (session_ != nullptr && SSL_SESSION_is_resumable(session_) == 1) SSL_set_session(ssl, session_);
        // A fresh number for this socket, even where the kernel gives it the descriptor number of
        // an earlier one.
        const std::uint64_t wait_id = owner_.next_wait_id_++;
        if (owner_.waits_ == nullptr || !owner_.waits_->add(sock.get(), EPOLLOUT, wait_kind::tls, wait_id)) {
            SSL_free(ssl);
            debug_perror(("TLS upstream " + text_ + ": could not wait on socket").c_str());
            reason_ = "connection failed";
            return false;
        }
        armed_ = EPOLLOUT;
        wait_id_ = wait_id;
        sock_ = std::move(sock);
        ssl_ = ssl;
        phase_ = connected ? phase::handshaking : phase::connecting;
        phase_deadline_ = now + DOT_HANDSHAKE_MS;
        want_write_ = false;
        // The start of an answer cut off on the last connection must not be joined to the first
        // bytes of this one.
        in_ = dns_stream_reader{};
        out_.clear();
        out_sent_ = 0;
        // This handshake may already fail and close the connection, so the result is read from
        // phase_ afterwards.
        if (connected) handshake(now);
        return phase_ != phase::closed;
    }

    void handshake(std::int64_t now) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        if (r != 1) {
            const int error = SSL_get_error(ssl_, r);
            // A handshake can wait in either direction, and rearm chooses the event to watch by
            // want_write_.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                want_write_ = error == SSL_ERROR_WANT_WRITE;
                rearm();
                return;
            }
            // With a pin the chain's verdict does not matter, so it is not named as the cause of a
            // failure.
            const long verified = peer_.pin.empty() ? SSL_get_verify_result(ssl_) : X509_V_OK;
            if (verified != X509_V_OK) {
                fail(now, std::string("certificate not accepted: ") + X509_verify_cert_error_string(verified),
                     "certificate not accepted");
            } else if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                // errno tells something when r is negative; otherwise the peer has simply closed
                // the connection.
                const int saved = errno;
                fail(now,
                     std::string("handshake failed: ") + (saved != 0 && r < 0 ? std::strerror(saved) : "connection closed"),
                     "handshake failed");
            } else {
                fail(now, "handshake failed: " + ssl_error_text("connection closed"), "handshake failed");
            }
            return;
        }
        // Nothing is written before the peer is what the configuration says it is.
        if (!peer_.pin.empty()) {
            // The certificate is lent, not owned, so it is not freed. The pin covers the public
            // key, so a renewed certificate with the same key still matches. Should spki_pin fail,
            // its empty text differs from the pin, which is not empty here.
            X509* cert = SSL_get0_peer_certificate(ssl_);
            if (cert == nullptr || spki_pin(cert) != peer_.pin) {
                fail(now, "public key does not match the pin", "certificate not accepted");
                return;
            }
        } else if (SSL_get_verify_result(ssl_) != X509_V_OK || SSL_get0_peer_certificate(ssl_) == nullptr) {
            fail(now, "certificate not accepted: no verified certificate", "certificate not accepted");
            return;
        }
        phase_ = phase::open;
        ++owner_.counters_.handshakes;
        if (SSL_session_reused(ssl_) == 1) ++owner_.counters_.resumed;
        // Logged when fail has announced an outage, so the two messages enclose it.
        if (outage_) {
            outage_ = false;
            debug_log("TLS upstream %s: up again\n", text_.c_str());
            system_log(LOG_NOTICE, "TLS upstream %s: up again", text_.c_str());
        }
        forget_outage();
        // Queries committed below get this same time, and sweep tests with <=, so the bytes of the
        // handshake do not pass for a sign of life after them.
        last_read_ = now;
        last_used_ = now;
        // Sends, in the order they were asked, the queries that came while connecting and those
        // lost has put back.
        for (pending& q : queries_) {
            if (q.committed < 0) commit(q, now);
        }
        read_in(now);  // the session tickets may have come with the last flight
        if (phase_ == phase::open) write_out(now);
        if (phase_ == phase::open) rearm();
    }

    // Puts q behind its length into the write buffer.
    void commit(pending& q, std::int64_t now) {
        dns_stream_frame(q.bytes, out_);
        q.committed = now;
        // A query asked again after a lost connection is counted a second time.
        ++owner_.counters_.queries;
    }

    // Sends from out_sent_ on until the buffer is done or the socket takes no more. The buffer is
    // emptied once all has gone, so commit may append to it meanwhile without disturbing the
    // offset.
    void write_out(std::int64_t now) {
        want_write_ = false;
        while (out_sent_ < out_.size()) {
            ERR_clear_error();
            const int n = SSL_write(ssl_, out_.data() + out_sent_, static_cast<int>(out_.size() - out_sent_));
            if (n > 0) {
                out_sent_ += static_cast<std::size_t>(n);
                ++owner_.counters_.writes;
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_WRITE) {
                want_write_ = true;
                ++owner_.counters_.write_waits;
                return;
            }
            // EPOLLIN is watched throughout the open phase, and on_event writes again after
            // reading.
            if (error == SSL_ERROR_WANT_READ) return;
            // lost may have begun a new connection with its own session and an empty buffer, so
            // the loop must not go on.
            lost(now, error);
            return;
        }
        out_.clear();
        out_sent_ = 0;
    }

    // Reads until SSL_read wants more from the socket. OpenSSL may hold decrypted bytes that epoll
    // knows nothing of, so stopping earlier could leave an answer lying with no event to announce
    // it.
    void read_in(std::int64_t now) {
        for (;;) {
            const std::span<std::uint8_t> room = in_.space(READ_CHUNK);
            ERR_clear_error();
            const int n = SSL_read(ssl_, room.data(), static_cast<int>(room.size()));
            if (n > 0) {
                in_.filled(static_cast<std::size_t>(n));
                last_read_ = now;
                // fail has freed the session by then, and another SSL_read would use a null ssl_.
                if (!take_answers(now)) return;
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ) return;
            if (error == SSL_ERROR_WANT_WRITE) {
                want_write_ = true;
                return;
            }
            lost(now, error);
            return;
        }
    }

    // Hands out the complete answers held. False when the stream turned out unusable.
    bool take_answers(std::int64_t now) {
        std::span<const std::uint8_t> message;
        for (;;) {
            switch (in_.next(&message)) {
                case dns_stream_reader::result::none:
                    in_.compact();
                    return true;
                case dns_stream_reader::result::too_short:
                    // With the framing out of step the start of the next message cannot be found,
                    // so the whole connection is given up.
                    fail(now, "malformed answer stream, connection closed", "connection failed");
                    return false;
                case dns_stream_reader::result::message:
                    match(message);
                    break;
            }
        }
    }

    void match(std::span<const std::uint8_t> answer) {
        // The ID is in network order: bytes 0x12 and 0x34 give 0x1234.
        const std::uint16_t id = static_cast<std::uint16_t>(answer[0] << 8 | answer[1]);
        for (auto it = queries_.begin(); it != queries_.end(); ++it) {
            if (it->committed < 0 || it->bytes[0] != (id >> 8) || it->bytes[1] != (id & 0xFF)) continue;
            // Queries of different callers may carry the same ID, so the question has to agree
            // too. Where both do, the one asked first takes the answer.
            if (dns_question_matches(it->bytes, answer) != 1) continue;
            if (!it->canceled) {
                ++owner_.counters_.answers;
                // Copied, because the span looks into a buffer that belongs to the reader, while
                // the completion waits for dispatch.
                owner_.done_.push_back({it->cookie, std::vector<std::uint8_t>(answer.begin(), answer.end()), ""});
            }
            queries_.erase(it);
            return;
        }
        ++owner_.counters_.unmatched;
        debug_log("TLS upstream %s: an answer matching no query was dropped\n", text_.c_str());
    }

    // The connection broke after it was established (SSL_get_error gave error). A server
    // may close any time: what it left unanswered is asked once more on a new connection.
    void lost(std::int64_t now, int error) {
        // The text is made before drop_socket, which clears OpenSSL's queue and may change errno.
        const std::string detail = error == SSL_ERROR_ZERO_RETURN ? "closed by the server"
                                   : error == SSL_ERROR_SYSCALL
                                       ? (errno != 0 ? "lost: " + std::string(std::strerror(errno)) : "closed by the server")
                                       : "lost: " + ssl_error_text("TLS error");
        ERR_clear_error();
        drop_socket(true);
        bool again = false;
        for (auto it = queries_.begin(); it != queries_.end();) {
            // A query gets one second chance: the first loss marks it resent, the next ends it
            // with "connection closed". A canceled one is not worth asking again.
            if (it->committed >= 0 && (it->resent || it->canceled)) {
                if (!it->canceled) owner_.done_.push_back({it->cookie, {}, "connection closed"});
                it = queries_.erase(it);
                continue;
            }
            if (it->committed >= 0) it->resent = true;
            // Back to -1, so that the next handshake commits it anew.
            it->committed = -1;
            again = true;
            ++it;
        }
        debug_log("TLS upstream %s: connection %s%s\n", text_.c_str(), detail.c_str(),
                  again ? ", asking again on a new connection" : "");
        // If open went through fail, the queries have ended already and end_all finds none; after
        // its other failures this is what reports them.
        if (again && !open(now)) end_all("connection closed");
    }

    // A failure to connect, handshake, verify or get answers: logged once per outage, the
    // upstream down for its retry time, every query ended with why.
    void fail(std::int64_t now, const std::string& text, const char* why) {
        ++owner_.counters_.failures;
        if (!outage_) {
            outage_ = true;
            debug_log("TLS upstream %s: %s\n", text_.c_str(), text.c_str());
            system_log(LOG_WARNING, "TLS upstream %s: %s", text_.c_str(), text.c_str());
        }
        // The present step is used before it is doubled: failures in a row wait DOT_RETRY_MS, then
        // twice and four times that, up to DOT_RETRY_MAX_MS. A successful handshake sets it back.
        down_until_ = now + backoff_;
        backoff_ = std::min(backoff_ * 2, DOT_RETRY_MAX_MS);
        drop_socket(true);
        end_all(why);
        reason_ = why;
    }

    // Adds completions and calls nobody, so it may run in the middle of a step; the handler hears
    // of them at the next dispatch.
    void end_all(const char* why) {
        for (const pending& q : queries_) {
            if (!q.canceled) owner_.done_.push_back({q.cookie, {}, why});
        }
        queries_.clear();
    }

    // Closes the socket. quiet: not even a close_notify is sent.
    void drop_socket(bool quiet) noexcept {
        if (ssl_ != nullptr) {
            // Read before phase_ is reset below: a close_notify belongs to an established session
            // alone.
            if (quiet || phase_ != phase::open) {
                SSL_set_quiet_shutdown(ssl_, 1);
            }
            ERR_clear_error();
            // Called when quiet too, to mark the session as shut down; OpenSSL treats one freed
            // without that as broken and unfit to resume.
            SSL_shutdown(ssl_);
            ERR_clear_error();
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        // Removed while the descriptor is open, since its number may go to another socket as soon
        // as it is closed.
        if (sock_.get() >= 0 && owner_.waits_ != nullptr) owner_.waits_->remove(sock_.get());
        sock_.reset();
        wait_id_ = 0;
        phase_ = phase::closed;
        armed_ = 0;
        // The queries and the session ticket are left alone, for the callers differ in what
        // becomes of them.
        out_.clear();
        out_sent_ = 0;
    }

    // Waits for what the connection needs next.
    void rearm() {
        if (phase_ == phase::closed) return;
        std::uint32_t events = 0;
        if (phase_ == phase::connecting) {
            events = EPOLLOUT;
        } else if (phase_ == phase::handshaking) {
            events = want_write_ ? std::uint32_t{EPOLLOUT} : std::uint32_t{EPOLLIN};
        } else {
            // Reading is watched even with no query waiting, so that a close by the server is
            // noticed.
            events = want_write_ ? EPOLLIN | EPOLLOUT : EPOLLIN;
        }
        if (events == armed_) return;
        // armed_ follows on success alone, so a change that failed is tried again at the next
        // rearm.
        if (owner_.waits_->modify(sock_.get(), events, wait_kind::tls, wait_id_)) armed_ = events;
    }

    dot_client& owner_;
    dot_peer peer_;
    std::string text_;
    phase phase_ = phase::closed;
    unique_fd sock_;
    SSL* ssl_ = nullptr;
    SSL_SESSION* session_ = nullptr;
    std::uint32_t armed_ = 0;
    std::uint64_t wait_id_ = 0;  // the id its socket is watched under (0: none)
    bool want_write_ = false;
    std::int64_t phase_deadline_ = 0;
    std::int64_t last_read_ = 0;
    std::int64_t last_used_ = 0;
    std::deque<pending> queries_;
    std::vector<std::uint8_t> out_;
    // How much of out_ OpenSSL has taken; the rest still has to be written.
    std::size_t out_sent_ = 0;
    dns_stream_reader in_;
    // Set by the first failure and cleared by a finished handshake, so repeated failures are not
    // logged again.
    bool outage_ = false;
    std::int64_t down_until_ = 0;
    std::int64_t backoff_ = DOT_RETRY_MS;
    // Why the last attempt to open failed, for ask to pass on.
    const char* reason_ = "";
};

namespace {

// A new session ticket: kept by the connection it came on, for its next reconnect.
int keep_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* connection = static_cast<dot_connection*>(SSL_get_app_data(ssl));
    // Returning 1 tells OpenSSL that the reference was kept, and keep_session owns it from then
    // on; after 0 OpenSSL releases it itself.
    if (connection == nullptr) return 0;
    connection->keep_session(session);
    return 1;
}

}  // namespace

void dot_client::ssl_ctx_deleter::operator()(void* ctx) const noexcept { SSL_CTX_free(static_cast<SSL_CTX*>(ctx)); }

dot_client::dot_client() = default;

// Done by hand before the members go, since a connection being destroyed still uses the client.
dot_client::~dot_client() { connections_.clear(); }

bool dot_client::start(const char* ca_file, link_test link_up) {
    // Connections and outcomes of an earlier start are dropped without a word to a handler.
    connections_.clear();
    done_.clear();
    link_up_ = std::move(link_up);
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        debug_log("Could not create TLS context: %s\n", ssl_error_text("out of memory").c_str());
        return false;
    }
    ctx_.reset(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // When the socket is full, write_out comes back later with the rest, and commit may have moved
    // out_ by growing it. OpenSSL would refuse the retry from another address without the second
    // mode; the first lets out_sent_ advance record by record.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Client caching must be on for the new-session callback to be called. OpenSSL's own store is
    // left out, as the connections keep their tickets themselves.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep_new_session);
    // An empty path counts as none, and the default CA locations are used.
    const bool loaded = ca_file != nullptr && ca_file[0] != '\0'
                            ? SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) == 1
                            : SSL_CTX_set_default_verify_paths(ctx) == 1;
    if (!loaded) {
        debug_log("Could not load TLS CA certificates%s%s: %s\n", ca_file != nullptr && ca_file[0] != '\0' ? " from " : "",
                  ca_file != nullptr ? ca_file : "", ssl_error_text("unknown error").c_str());
        ctx_.reset();
        return false;
    }
    return true;
}

// The map's key is a running number, so the peers themselves are compared one by one.
dot_connection* dot_client::find(const dot_peer& peer) const {
    for (const auto& [id, c] : connections_) {
        if (dot_peer_equal(c->peer(), peer)) return c.get();
    }
    return nullptr;
}

bool dot_client::ask(const dot_peer& peer, std::span<const std::uint8_t> query, std::uint64_t cookie,
                     std::int64_t now, const char** why) {
    if (!ctx_) {
        if (why != nullptr) *why = "no TLS context";
        return false;
    }
    dot_connection* c = find(peer);
    // The connection stays in the map even if its ask is refused: it carries the outage and the
    // retry time on to the next one.
    if (c == nullptr) {
        const std::uint64_t id = next_id_++;
        c = connections_.emplace(id, std::make_unique<dot_connection>(*this, peer)).first->second.get();
    }
    return c->ask(query, cookie, now, why);
}

void dot_client::cancel(std::uint64_t cookie) noexcept {
    for (auto& [id, c] : connections_) {
        if (c->cancel(cookie)) return;
    }
    // The query may have ended with its outcome still in done_; it is dropped there too.
    std::erase_if(done_, [cookie](const completion& d) { return d.cookie == cookie; });
}

void dot_client::dispatch(const answer_handler& handler) {
    // The handler may ask again (and so end more queries): take the list first.
    while (!done_.empty()) {
        std::vector<completion> batch;
        batch.swap(done_);
        for (const completion& d : batch) handler(d.cookie, d.answer, d.why);
    }
}

void dot_client::serve(std::span<const wait_event> ready, std::int64_t now, const answer_handler& handler) {
    bool any = false;
    for (const wait_event& e : ready) {
        if (e.kind != wait_kind::tls) continue;
        any = true;
        // By the id of the socket, not of the connection: an event of a socket closed
        // since the wait (its connection may have opened another) finds nothing.
        for (auto& [id, c] : connections_) {
            if (c->wait_id() != e.id) continue;
            c->on_event(e.events, now);
            break;
        }
    }
    if (any) settle(now, handler);
}

void dot_client::sweep(std::int64_t now, const answer_handler& handler) {
    // Outcomes wait for settle, so no handler can change connections_ during this walk.
    for (auto& [id, c] : connections_) c->sweep(now);
    settle(now, handler);
}

void dot_client::settle(std::int64_t now, const answer_handler& handler) {
    // The handler may ask again: what it asks is written before the call returns.
    do {
        dispatch(handler);
        // A write that fails here adds completions of its own, which is why the list is tested
        // after the flush.
        for (auto& [id, c] : connections_) c->flush(now);
    } while (!done_.empty());
}

std::int64_t dot_client::until_next(std::int64_t now) const {
    std::int64_t next = -1;
    for (const auto& [id, c] : connections_) {
        const std::int64_t t = c->next_deadline();
        if (t >= 0) next = next < 0 ? t : std::min(next, t);
    }
    // At time 1000 with limits at 1200 and 1500 this gives 200; a limit at 900 is overdue and
    // gives 0, not a negative wait that would read as none.
    return next < 0 ? -1 : std::max<std::int64_t>(0, next - now);
}

// The connections stay in the map with their tickets, so the first ask after the link returns can
// offer to resume.
void dot_client::link_down(const answer_handler& handler) {
    for (auto& [id, c] : connections_) {
        c->abandon("link down");
        c->forget_outage();
    }
    dispatch(handler);
}

void dot_client::clear(const answer_handler& handler) {
    for (auto& [id, c] : connections_) c->abandon("closed");
    // Erased before the handler runs: if it asks again it gets a new connection, not one about to
    // be destroyed.
    connections_.clear();
    dispatch(handler);
}

bool dot_client::down(const dot_peer& peer, std::int64_t now) const {
    const dot_connection* c = find(peer);
    // A peer without a connection object has no known outage and counts as up.
    return c != nullptr && c->down(now);
}

bool dot_client::connected(const dot_peer& peer) const {
    const dot_connection* c = find(peer);
    return c != nullptr && c->state() == dot_connection::phase::open;
}

bool dot_client::active() const noexcept {
    // An outcome not yet handed out still needs a dispatch, even with every connection closed.
    if (!done_.empty()) return true;
    for (const auto& [id, c] : connections_) {
        if (c->state() != dot_connection::phase::closed || c->queries() > 0) return true;
    }
    return false;
}

std::size_t dot_client::in_flight() const noexcept {
    // Includes outcomes not yet handed out and canceled queries whose answer may still come.
    std::size_t n = done_.size();
    for (const auto& [id, c] : connections_) n += c->queries();
    return n;
}
