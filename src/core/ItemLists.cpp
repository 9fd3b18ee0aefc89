#include "core/ItemLists.h"

#include <mutex>

TItemListOf<TProxyServer> FProxyList;
TItemListOf<TPortMapper> FMapperList;
TItemListOf<TDomainResolver> FDomainList;
TItemListOf<TAccessRestriction> FAccessList;

std::shared_mutex& ListsLock() {
    static std::shared_mutex lock;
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
