/*
 * Builds FieldTexts from a kind's field table, either as the defaults for a new item or from an
 * existing item, and answers per-kind table facts through withKind. The two map accessors differ:
 * the const one returns a shared empty text for a missing key, while the other inserts an empty
 * entry and returns it.
 */
#include "registry/ItemFields.h"

namespace {

template <class Item>
FieldTexts defaultFieldTexts(const KindTable<Item>& table) {
    FieldTexts texts;
    for (const ItemField<Item>& field : table.Fields) {
        const FieldSpec& spec = field.Spec;
        std::string& text = texts[spec.Key];
        // Text, Host, Remote and Port fields get no default; their key is still present with an
        // empty text, because the non-const operator[] inserts it.
        if (spec.Read == Reading::Switch)
            text = switchText(spec.Default != 0);
        else if (spec.Read == Reading::Number || spec.Read == Reading::Bounded)
            text = std::to_string(spec.Default);
    }
    return texts;
}

template <class Item>
FieldTexts itemFieldTexts(const KindTable<Item>& table, const Item& item) {
    FieldTexts texts{item.Name.Value(), {}};
    for (const ItemField<Item>& field : table.Fields)
        texts[field.Spec.Key] = fieldText(field, item);
    return texts;
}

}  // namespace

const std::string& FieldTexts::operator[](std::string_view key) const {
    static const std::string kNone;
    const auto found = Values.find(key);
    return found == Values.end() ? kNone : found->second;
}

std::string& FieldTexts::operator[](std::string_view key) {
    return Values.try_emplace(std::string(key)).first->second;
}

FieldTexts defaultTexts(ItemKind kind) {
    return withKind(kind, [](const auto& table, auto&) { return defaultFieldTexts(table); });
}

FieldTexts itemTexts(ItemKind kind, int32_t index) {
    return withKind(kind, [index](const auto& table, auto& list) {
        // index must lie within the kind's list.
        return itemFieldTexts(table, *list[index]);
    });
}

bool kindMonitored(ItemKind kind) {
    // Only proxy servers and port mappers set Monitored in their tables.
    return withKind(kind, [](const auto& table, auto&) { return table.Monitored; });
}
