#pragma once
// TMapperDialog: the dialog of a new or an existing port mapper. Main thread only.

#include "ui/ItemDialog.h"

class TMapperDialog : public ServerDialog {
public:
    explicit TMapperDialog(TMainForm& form);
    ~TMapperDialog() override;

    // ProtocolComboBox's entries.
    enum Protocol : int32_t { TCP, UDP, Both };

    TLabel LocalHostLabel;
    TComboEdit LocalHostComboEdit;
    TLabel LocalPortLabel;
    TNumberBox LocalPortNumberBox;
    TLabel Remote;
    TComboEdit RemoteHostComboEdit;
    TLabel RemotePortLabel;
    TNumberBox RemotePortNumberBox;

    // A UDP-only mapper has no queue, limit, wait or encryption: those are off then, and the
    // encryption falls back to "None".
    void ProtocolComboBoxChange();

protected:
    void FormShow() override;
    void NewItem(int32_t number) override;
    void showOwnFields(const FieldTexts& texts) override;
    void readOwnFields(FieldTexts& texts) const override;
};

extern TMapperDialog* MapperDialog;
