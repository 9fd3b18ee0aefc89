#include "ui/DomainDialog.h"

#include "registry/ItemTexts.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"

TDomainDialog* DomainDialog = nullptr;

TDomainDialog::TDomainDialog(TMainForm& form)
    : TItemDialog(form, ItemKind::Domain, "DomainDialog", 146, 80),
      ProtocolLabel("ProtocolLabel", "Protocol"),
      ProtocolComboBox("ProtocolComboBox", {"IPv4", "IPv6"}, IPv4),
      WaitLabel("WaitLabel", "Wait"),
      WaitNumberBox("WaitNumberBox", ItemLimits::Wait.Min, ItemLimits::Wait.Max, 5, 5, "Socket timeout in seconds") {
    place(ProtocolComboBox, {8, 88, 80, 21}, &ProtocolLabel);
    place(WaitNumberBox, {96, 88, 80, 21}, &WaitLabel);
    placeButtons(117);
    DomainDialog = this;
}

TDomainDialog::~TDomainDialog() {
    if (DomainDialog == this) DomainDialog = nullptr;
}

void TDomainDialog::NewItem(int32_t) {
    NameEdit.SetText("");
    WaitNumberBox.SetValue(5);
    EnableCheckBox.SetChecked(true);
    ProtocolComboBox.SetItemIndex(IPv4);
    SetFocus(NameEdit, false);
}

void TDomainDialog::EditItem(int32_t index) {
    const TDomainResolver& item = *FDomainList[index];
    NameEdit.SetText(item.Name.Value());
    SetFocus(NameEdit, true);
    WaitNumberBox.SetValue(item.Wait.Value());
    EnableCheckBox.SetChecked(item.IsEnable.Value());
    ProtocolComboBox.SetItemIndex(item.IsFour.Value() ? IPv4 : IPv6);
}

bool TDomainDialog::Save() {
    if (!CheckDomainResolver(NameEdit.Text())) return false;
    const std::string name = lowerCase(NameEdit.Text()),
                      four = switchText(ProtocolComboBox.ItemIndex() == IPv4),
                      enable = switchText(EnableCheckBox.IsChecked()), wait = text(WaitNumberBox);
    if (IsNew()) return NewDomainResolver(name, four, enable, wait) >= 0;
    const auto oldName = selectedName();
    return oldName && EditDomainResolver(*oldName, name, four, enable, wait);
}
