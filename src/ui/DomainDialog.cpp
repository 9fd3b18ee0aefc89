/*
 * Builds the domain resolver dialog: a protocol choice that carries the Four switch, and a Wait
 * box bound to the shared key. It registers itself in DomainDialog, and saves the name in lower
 * case after the check has seen it as typed.
 */
#include "ui/DomainDialog.h"

#include "registry/ItemTexts.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"

TDomainDialog* DomainDialog = nullptr;

TDomainDialog::TDomainDialog(TMainForm& form)
    : ItemDialog(form, ItemKind::Domain, "DomainDialog", 146, 80),
      ProtocolLabel("ProtocolLabel", "Protocol"),
      ProtocolComboBox("ProtocolComboBox", {"IPv4", "IPv6"}, IPv4),
      WaitLabel("WaitLabel", "Wait"),
      WaitNumberBox(
          numberBox("WaitNumberBox", SharedFields::Wait, 5, "Socket timeout in seconds")) {
    bind(SharedFields::Wait.Key, &WaitNumberBox);
    place(ProtocolComboBox, {8, 88, 80, 21}, &ProtocolLabel);
    place(WaitNumberBox, {96, 88, 80, 21}, &WaitLabel);
    placeButtons(117);
    DomainDialog = this;
}

TDomainDialog::~TDomainDialog() {
    if (DomainDialog == this) DomainDialog = nullptr;
}

void TDomainDialog::NewItem(int32_t) {
    // Unlike the other kinds, a new resolver gets no proposed name; the number is ignored.
    showTexts(defaultTexts(Kind));
    SetFocus(NameEdit, false);
}

void TDomainDialog::EditItem(int32_t index) {
    ItemDialog::EditItem(index);
    SetFocus(NameEdit, true);
}

void TDomainDialog::showOwnFields(const FieldTexts& texts) {
    // A missing Four text reads as false and selects IPv6.
    ProtocolComboBox.SetItemIndex(readSwitch(texts["Four"], false) ? IPv4 : IPv6);
}

void TDomainDialog::readOwnFields(FieldTexts& texts) const {
    texts["Four"] = switchText(ProtocolComboBox.ItemIndex() == IPv4);
}

// Save runs this after checkItem, so lower case applies only to the stored item.
void TDomainDialog::checkedTexts(FieldTexts& texts) const { texts.Name = lowerCase(texts.Name); }
