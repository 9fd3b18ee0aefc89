#pragma once
// The core's four ordered item lists and their lookups by name.
//
// Threads: the lists change on the main thread only. Listener threads read the access
// rules and the domain resolvers (the access decision) while holding readLock(); the
// main thread changes every list holding the same lock exclusively, so a reader sees a
// list either before or after a change. An item leaves its list before it is destroyed.

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ThreadSafe.h"

// What every item has: a name, unique across all kinds without regard to case.
class NamedItem {
public:
    virtual ~NamedItem() = default;
    TIdThreadSafeString Name;
};

// Owns its items. A slot may be empty only while shut-down tears the lists down; every
// walk skips empty slots.
class ItemList {
public:
    int32_t Count() const { return static_cast<int32_t>(items_.size()); }
    // The position of the item named exactly name (case included), or -1.
    int32_t IndexOf(std::string_view name) const;

    // Appends under the write lock; answers the new position.
    int32_t Add(std::unique_ptr<NamedItem> item);
    // Takes the item out under the write lock and closes its gap; the caller destroys it
    // once no reader can hold it any more (which the lock already guarantees). A position
    // out of range raises std::out_of_range, as At does.
    std::unique_ptr<NamedItem> Extract(int32_t index);
    // Destroys every item, list by list at shut-down.
    void Clear();

    NamedItem* At(int32_t index) const { return items_.at(static_cast<size_t>(index)).get(); }

private:
    std::vector<std::unique_ptr<NamedItem>> items_;
};

// A list of one kind. T may be incomplete where the list is declared; it must be complete
// where items are read.
template <class T>
class ItemListOf : public ItemList {
public:
    T* operator[](int32_t index) const { return static_cast<T*>(At(index)); }
    int32_t Add(std::unique_ptr<T> item) { return ItemList::Add(std::move(item)); }
};

class TProxyServer;
class TPortMapper;
class TDomainResolver;
class TAccessRestriction;

extern ItemListOf<TProxyServer> FProxyList;
extern ItemListOf<TPortMapper> FMapperList;
extern ItemListOf<TDomainResolver> FDomainList;
extern ItemListOf<TAccessRestriction> FAccessList;

// The one lock of the lists: shared by readers on other threads, exclusive for changes.
// A waiting writer goes before new readers, so busy listeners deciding back to back cannot
// hold a change off for ever; a thread must therefore never take it twice, and a second
// take raises std::system_error (resource_deadlock_would_occur) rather than hang.
class ListsMutex {
public:
    ListsMutex();
    ~ListsMutex();
    ListsMutex(const ListsMutex&) = delete;
    ListsMutex& operator=(const ListsMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t lock_;
};

ListsMutex& listsLock();
inline std::shared_lock<ListsMutex> readLock() { return std::shared_lock(listsLock()); }

int32_t GetProxyServer(std::string_view name);
int32_t GetPortMapper(std::string_view name);
int32_t GetDomainResolver(std::string_view name);
int32_t GetAccessRestriction(std::string_view name);
