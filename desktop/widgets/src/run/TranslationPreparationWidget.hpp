#pragma once

// The translation-language preparation window: a small window, centred on the screen, with a busy
// indicator, the title, the pair's names and a Cancel button (Escape presses it). It reports its
// Cancel button and its close button to the preparation, which decides what they mean; while a
// cancel is under way the button is disabled and a line under the pair says how it goes. Main
// thread only.

#include <QWidget>

#include <memory>

#include "run/TranslationPreparation.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace TavikDesktop {

class TranslationPreparationWidget final : public QWidget {
public:
    static constexpr int windowWidth = 380;
    static constexpr int windowHeight = 150;

    TranslationPreparationWidget(const TranslationPreparationView::Content& content, TranslationPreparationView::Actions actions);

    // The presenter the desktop gives the preparation windows: each shown, centred and brought
    // to the front.
    static std::unique_ptr<TranslationPreparationView> present(TranslationPreparationView::Content content,
                                                               TranslationPreparationView::Actions actions);

    // Ends the reports and takes the window away.
    void dismiss();
    // Disables the Cancel button and shows `line` under the pair.
    void showCancelling(const std::string& line);

    QProgressBar* progress() const { return progress_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* pairLabel() const { return pair_; }
    QLabel* cancellingLabel() const { return cancelling_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    TranslationPreparationView::Actions actions_;
    QProgressBar* progress_;
    QLabel* title_;
    QLabel* pair_;
    QLabel* cancelling_;
    QPushButton* cancel_;
};

} // namespace TavikDesktop
