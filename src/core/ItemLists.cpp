#include "core/ItemLists.h"

#include <mutex>
#include <system_error>

ItemListOf<TProxyServer> FProxyList;
ItemListOf<TPortMapper> FMapperList;
ItemListOf<TDomainResolver> FDomainList;
ItemListOf<TAccessRestriction> FAccessList;

ListsMutex::ListsMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
}

ListsMutex::~ListsMutex() { pthread_rwlock_destroy(&lock_); }

namespace {

// The lock this thread holds, if any. A second take would hang against a waiting writer
// or against this thread's own hold, or "succeed" with an error the next unlock turns
// into a release of the first hold; so it is refused at once.
thread_local const ListsMutex* heldHere = nullptr;

void refuseSecondTake(const ListsMutex* lock) {
    if (heldHere == lock)
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "The lists' lock is already held by this thread");
}

}  // namespace

void ListsMutex::lock() {
    refuseSecondTake(this);
    pthread_rwlock_wrlock(&lock_);
    heldHere = this;
}

bool ListsMutex::try_lock() {
    refuseSecondTake(this);
    if (pthread_rwlock_trywrlock(&lock_) != 0) return false;
    heldHere = this;
    return true;
}

void ListsMutex::unlock() {
    heldHere = nullptr;
    pthread_rwlock_unlock(&lock_);
}

void ListsMutex::lock_shared() {
    refuseSecondTake(this);
    pthread_rwlock_rdlock(&lock_);
    heldHere = this;
}

bool ListsMutex::try_lock_shared() {
    refuseSecondTake(this);
    if (pthread_rwlock_tryrdlock(&lock_) != 0) return false;
    heldHere = this;
    return true;
}

void ListsMutex::unlock_shared() {
    heldHere = nullptr;
    pthread_rwlock_unlock(&lock_);
}

ListsMutex& listsLock() {
    static ListsMutex lock;
    return lock;
}

int32_t ItemList::IndexOf(std::string_view name) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i] && items_[i]->Name.Equals(name)) return static_cast<int32_t>(i);
    return -1;
}

int32_t ItemList::Add(std::unique_ptr<NamedItem> item) {
    std::unique_lock lock(listsLock());
    items_.push_back(std::move(item));
    return Count() - 1;
}

std::unique_ptr<NamedItem> ItemList::Extract(int32_t index) {
    std::unique_lock lock(listsLock());
    // at() raises std::out_of_range for a position outside the list, as At does.
    std::unique_ptr<NamedItem> item = std::move(items_.at(static_cast<size_t>(index)));
    items_.erase(items_.begin() + index);
    return item;
}

void ItemList::Clear() {
    std::vector<std::unique_ptr<NamedItem>> doomed;
    {
        std::unique_lock lock(listsLock());
        doomed.swap(items_);
    }
    // Destroyed outside the lock: stopping an item waits for its threads, which may be
    // reading the lists.
}

int32_t GetProxyServer(std::string_view name) { return FProxyList.IndexOf(name); }
int32_t GetPortMapper(std::string_view name) { return FMapperList.IndexOf(name); }
int32_t GetDomainResolver(std::string_view name) { return FDomainList.IndexOf(name); }
int32_t GetAccessRestriction(std::string_view name) { return FAccessList.IndexOf(name); }
