#include "core/ItemLists.h"

#include <mutex>

TItemListOf<TProxyServer> FProxyList;
TItemListOf<TPortMapper> FMapperList;
TItemListOf<TDomainResolver> FDomainList;
TItemListOf<TAccessRestriction> FAccessList;

TListsLock::TListsLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
}

TListsLock::~TListsLock() { pthread_rwlock_destroy(&lock_); }

void TListsLock::lock() { pthread_rwlock_wrlock(&lock_); }
bool TListsLock::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
void TListsLock::unlock() { pthread_rwlock_unlock(&lock_); }
void TListsLock::lock_shared() { pthread_rwlock_rdlock(&lock_); }
bool TListsLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
void TListsLock::unlock_shared() { pthread_rwlock_unlock(&lock_); }

TListsLock& ListsLock() {
    static TListsLock lock;
    return lock;
}

int32_t TItemList::IndexOf(std::string_view name) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i] && items_[i]->Name.Equals(name)) return static_cast<int32_t>(i);
    return -1;
}

int32_t TItemList::Add(std::unique_ptr<TItem> item) {
    std::unique_lock lock(ListsLock());
    items_.push_back(std::move(item));
    return Count() - 1;
}

std::unique_ptr<TItem> TItemList::Extract(int32_t index) {
    std::unique_lock lock(ListsLock());
    auto it = items_.begin() + index;
    std::unique_ptr<TItem> item = std::move(*it);
    items_.erase(it);
    return item;
}

void TItemList::Clear() {
    std::vector<std::unique_ptr<TItem>> doomed;
    {
        std::unique_lock lock(ListsLock());
        doomed.swap(items_);
    }
    // Destroyed outside the lock: stopping an item waits for its threads, which may be
    // reading the lists.
}

int32_t GetProxyServer(std::string_view name) { return FProxyList.IndexOf(name); }
int32_t GetPortMapper(std::string_view name) { return FMapperList.IndexOf(name); }
int32_t GetDomainResolver(std::string_view name) { return FDomainList.IndexOf(name); }
int32_t GetAccessRestriction(std::string_view name) { return FAccessList.IndexOf(name); }
