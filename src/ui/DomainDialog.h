#pragma once
// TDomainDialog: the dialog of a new or an existing domain resolver. Main thread only.

#include "ui/ItemDialog.h"

class TDomainDialog : public ItemDialog {
public:
    explicit TDomainDialog(TMainForm& form);
    ~TDomainDialog() override;

    // ProtocolComboBox's entries.
    enum Protocol : int32_t { IPv4, IPv6 };

    TLabel ProtocolLabel;
    TComboBox ProtocolComboBox;
    TLabel WaitLabel;
    TNumberBox WaitNumberBox;

protected:
    void NewItem(int32_t number) override;
    void EditItem(int32_t index) override;
    // The name is checked as typed and saved in lower case.
    void checkedTexts(FieldTexts& texts) const override;
    void showOwnFields(const FieldTexts& texts) override;
    void readOwnFields(FieldTexts& texts) const override;
};

extern TDomainDialog* DomainDialog;
