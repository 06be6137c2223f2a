/*
 * Keeps account of open connections and picks which to close when a new one meets a limit. admit()
 * chooses victims under mutex_, doom() takes them out of the live and handshake counts, and their
 * closes are posted to their own executors once the lock is given up. A doomed entry stays in all_
 * and in its bucket until release() unlinks it, so the share counts it as gone while its socket
 * may still be open. The lists hold bare pointers, so release() must come before an entry is
 * destroyed.
 */
#include "net/connection_table.hpp"

#include <boost/asio/post.hpp>

#include <cstring>

namespace zelvane::net {

namespace {

// Ends the connection's reads and writes from under its task, which then
// fails its next step or the one it waits in and closes as it would on a
// reset. The descriptor stays the task's to close.
void shut(asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    // The overload that takes an error code does not throw, so a shutdown that fails on a socket
    // no longer connected still goes on to the cancel.
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.cancel(ignored);
}

void close_from_outside(std::shared_ptr<detail::Entry> entry) {
    // Copied out first: the lambda's capture moves from `entry`, and the order in which post's
    // arguments are evaluated is not fixed.
    const auto ex = entry->executor;
    asio::post(ex, [entry = std::move(entry)] {
        // Kept for a task that has not attached its socket yet: attach() reads it and shuts the
        // socket then. Both run on the executor, so neither needs the lock.
        entry->close_asked = true;
        if (entry->socket != nullptr) shut(*entry->socket);
    });
}

}  // namespace

ClientKey client_key(const asio::ip::address& address) {
    ClientKey key{};
    if (address.is_v4()) {
        const auto v4 = address.to_v4().to_bytes();
        // With bytes 0 to 9 left zero this is the v4-mapped form, the same 16 bytes that a mapped
        // IPv6 address gives below, so both forms of a client share one bucket.
        key[10] = key[11] = 0xff;
        std::memcpy(key.data() + 12, v4.data(), 4);
        return key;
    }
    const auto v6 = address.to_v6();
    key = v6.to_bytes();
    // An IPv6 client is its /64; a v4-mapped one is the IPv4 address it maps.
    if (!v6.is_v4_mapped()) std::memset(key.data() + 8, 0, 8);
    return key;
}

std::size_t detail::KeyHash::operator()(const ClientKey& key) const noexcept {
    // FNV-1a: the keys are addresses, not chosen to collide with a seed we
    // keep secret, and a bucket holds at most a share of connections anyway.
    std::uint64_t h = 14695981039346656037ULL;
    for (const std::uint8_t b : key) {
        h ^= b;
        h *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(h);
}

SocketWatch ConnectionHandle::attach(asio::ip::tcp::socket& socket) const {
    if (!entry_) return {};
    entry_->socket = &socket;
    if (entry_->close_asked) shut(socket);
    return SocketWatch{entry_};
}

void ConnectionHandle::end_handshake() const noexcept { ConnectionTable::uncount_handshake(*entry_); }

void ConnectionTable::uncount_handshake(detail::Entry& entry) noexcept {
    // The task comes here without the lock while the table may come with it; the exchange lets
    // just one of them see true, so the count drops once per connection.
    if (entry.handshaking.exchange(false, std::memory_order_relaxed)) {
        entry.table->handshakes_.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Call with mutex_ held. Doomed entries are still linked, so they are skipped here, or one
// connection could be closed twice and counted as two.
detail::Entry* ConnectionTable::oldest_not_busy(std::list<detail::Entry*>& list) const {
    for (detail::Entry* e : list) {
        if (!e->doomed && e->state.load(std::memory_order_relaxed) != ConnectionState::Busy) return e;
    }
    return nullptr;
}

// The entry must not be doomed already, or `live` would fall twice for it. Its links in all_ and
// the bucket stay for release() to remove.
void ConnectionTable::doom(detail::Entry& entry, std::vector<std::shared_ptr<detail::Entry>>& closing) {
    entry.doomed = true;
    --entry.bucket->live;
    if (entry.in_handshakes) {
        handshaking_.erase(entry.in_handshake_list);
        entry.in_handshakes = false;
    }
    uncount_handshake(entry);
    closing.push_back(entry.shared_from_this());
}

ConnectionTable::Admission ConnectionTable::admit(const asio::ip::address& peer, const asio::any_io_executor& executor,
                                                  bool need_room) {
    const ClientKey key = client_key(peer);
    std::vector<std::shared_ptr<detail::Entry>> closing;
    Admission admission;
    {
        const std::lock_guard lock{mutex_};
        auto& bucket = clients_[key];
        admission.verdict = Verdict::Admitted;
        if (options_.per_client != 0 && bucket.live >= options_.per_client) {
            // The client's own connections make the room, if the loop wants
            // any. Only a share lowered since they opened leaves more than
            // one to close.
            while (bucket.live >= options_.per_client) {
                detail::Entry* victim = oldest_not_busy(bucket.connections);
                if (victim == nullptr) {
                    refused_.fetch_add(1, std::memory_order_relaxed);
                    admission.verdict = Verdict::Refused;
                    break;
                }
                closed_oldest_.fetch_add(1, std::memory_order_relaxed);
                doom(*victim, closing);
                admission.verdict = Verdict::ClosedOldest;
            }
        } else if (need_room) {
            detail::Entry* victim = oldest_not_busy(all_);
            if (victim == nullptr) {
                admission.verdict = Verdict::NoRoom;
            } else {
                doom(*victim, closing);
            }
        }
        // The lookup above may have made this bucket just now, and with no entry in it no
        // release() would ever erase it. A refused client has live connections, so its bucket is
        // never empty here.
        if (admission.verdict == Verdict::NoRoom && bucket.connections.empty()) clients_.erase(key);
        if (admission.verdict != Verdict::Refused && admission.verdict != Verdict::NoRoom) {
            if (options_.tls && options_.max_handshakes != 0 &&
                handshakes_.load(std::memory_order_relaxed) >= options_.max_handshakes) {
                // The oldest still in its handshake; those past it are
                // dropped from the list on the way, each once.
                while (!handshaking_.empty()) {
                    detail::Entry* first = handshaking_.front();
                    if (first->state.load(std::memory_order_relaxed) == ConnectionState::Handshake) {
                        handshakes_dropped_.fetch_add(1, std::memory_order_relaxed);
                        doom(*first, closing);
                        break;
                    }
                    handshaking_.pop_front();
                    // The pop ended the life of this entry's list iterator; with the flag still
                    // set, doom() or release() would erase through it.
                    first->in_handshakes = false;
                }
            }
            auto entry = std::make_shared<detail::Entry>(
                shared_from_this(), executor, options_.tls ? ConnectionState::Handshake : ConnectionState::Idle);
            entry->linked = true;
            entry->key = key;
            // Pointers to an unordered_map's elements survive a rehash, and the bucket is erased
            // only once its last connection is unlinked.
            entry->bucket = &bucket;
            entry->in_all = all_.insert(all_.end(), entry.get());
            entry->in_bucket = bucket.connections.insert(bucket.connections.end(), entry.get());
            ++bucket.live;
            if (options_.tls) {
                entry->in_handshake_list = handshaking_.insert(handshaking_.end(), entry.get());
                entry->in_handshakes = true;
                entry->handshaking.store(true, std::memory_order_relaxed);
                handshakes_.fetch_add(1, std::memory_order_relaxed);
            }
            admission.entry = std::move(entry);
        }
    }
    for (auto& entry : closing) close_from_outside(std::move(entry));
    return admission;
}

void ConnectionTable::set_per_client(std::size_t per_client) {
    const std::lock_guard lock{mutex_};
    options_.per_client = per_client;
}

std::size_t ConnectionTable::per_client() const {
    const std::lock_guard lock{mutex_};
    return options_.per_client;
}

bool ConnectionTable::has_idle() const {
    const std::lock_guard lock{mutex_};
    for (const detail::Entry* e : all_) {
        if (!e->doomed && e->state.load(std::memory_order_relaxed) != ConnectionState::Busy) return true;
    }
    return false;
}

void ConnectionTable::release(detail::Entry& entry) {
    const std::lock_guard lock{mutex_};
    // Makes a second release harmless: the iterators below are good for one erase.
    if (!entry.linked) return;
    entry.linked = false;
    all_.erase(entry.in_all);
    if (entry.in_handshakes) {
        handshaking_.erase(entry.in_handshake_list);
        entry.in_handshakes = false;
    }
    uncount_handshake(entry);
    auto& bucket = *entry.bucket;
    bucket.connections.erase(entry.in_bucket);
    // doom() has already taken a doomed entry off `live`.
    if (!entry.doomed) --bucket.live;
    // Last, since it destroys what `bucket` refers to.
    if (bucket.connections.empty()) clients_.erase(entry.key);
}

TableFigures ConnectionTable::figures() const {
    // Three separate loads without the lock, so the figures need not belong to the same moment.
    return {.client_closed_oldest = closed_oldest_.load(std::memory_order_relaxed),
            .client_refused = refused_.load(std::memory_order_relaxed),
            .handshakes_dropped = handshakes_dropped_.load(std::memory_order_relaxed)};
}

}  // namespace zelvane::net
