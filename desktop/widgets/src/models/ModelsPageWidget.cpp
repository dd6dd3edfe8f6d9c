/*
 * Draws the models page from a shared page object and replaces the whole drawing when that object
 * calls its observer. The observer only asks for a rebuild, which is posted to the event loop,
 * merged with others and held back while a mouse button is down. A rebuild lets the build method
 * for the current mode fill new content and swaps it into the scroll area. What must outlast the
 * old content is therefore kept in this widget, as the open groups and dialogs are, or carried
 * over by hand, as scroll position and focus are.
 */
#include "models/ModelsPageWidget.hpp"

#include "settings/ApplicationIcon.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "models/ModelsPageWidgetParts.hpp"
#include "common/WidgetText.hpp"

namespace TavikDesktop {

using namespace modelsPageParts;

namespace {

// The name must be unique within the content, as rebuild() finds the field again by it; the text
// comes from the page's state.
QLineEdit* searchField(const char* name, const std::string& placeholder, const std::string& text) {
    auto* field = new QLineEdit(qtText(text));
    field->setObjectName(QString::fromUtf8(name));
    field->setPlaceholderText(qtText(placeholder));
    field->setClearButtonEnabled(true);
    return field;
}

} // namespace

ModelsPageWidget::ModelsPageWidget(std::shared_ptr<ModelsPage> page, QWidget* parent)
    : QWidget(parent), page_(std::move(page)) {
    setWindowIcon(applicationIcon());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    // The scroll area is made once and looked up by this name in each rebuild(), so it has to be
    // in place before the first one below.
    scroll->setObjectName(QStringLiteral("models.scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    layout->addWidget(scroll);
    // The page is shared and may outlive this widget. The observer therefore holds a QPointer,
    // which turns null when the widget is destroyed.
    QPointer<ModelsPageWidget> self(this);
    page_->setObserver([self] {
        if (self) self->scheduleRebuild();
    });
    // The release that ends a held-back rebuild can go to any widget, so the filter sits on the
    // application.
    qApp->installEventFilter(this);
    rebuild();
}

// The observer is removed before disappear(), so that a change made there cannot ask a dying
// widget for a rebuild. QWidget's destructor no longer reaches this class's hideEvent(), hence the
// direct call; after an earlier hide it is a repeated one.
ModelsPageWidget::~ModelsPageWidget() {
    qApp->removeEventFilter(this);
    page_->setObserver({});
    page_->disappear();
}

void ModelsPageWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    page_->appear();
}

void ModelsPageWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    page_->disappear();
}

// rebuildPending_ means that a new drawing is owed, rebuildPosted_ that a timer is already on its
// way. Three calls in a row thus post one timer and lead to one rebuild.
void ModelsPageWidget::scheduleRebuild() {
    rebuildPending_ = true;
    if (rebuildPosted_) return;
    rebuildPosted_ = true;
    // The zero timer runs after the current handler has returned, so a button whose click changed
    // the page is not deleted inside its own signal. With `this` as context, it is dropped if the
    // widget goes first.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the check of the mouse buttons: if the rebuild is held back, the release
        // must be able to post a new timer.
        rebuildPosted_ = false;
        // A new drawing would take the pressed button away before its release: the release asks again.
        if (QGuiApplication::mouseButtons() != Qt::NoButton) return;
        if (rebuildPending_) rebuild();
    });
}

// Posts the rebuild instead of running it, so that the release first reaches the pressed button
// and becomes a click. The event is passed on in either case.
bool ModelsPageWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && rebuildPending_) scheduleRebuild();
    return QWidget::eventFilter(watched, event);
}

void ModelsPageWidget::rebuild() {
    // Cleared at the start, so that a change reported during the build is still owed a drawing
    // afterwards.
    rebuildPending_ = false;
    auto* scroll = findChild<QScrollArea*>(QStringLiteral("models.scroll"));
    const int scrolled = scroll->verticalScrollBar()->value();
    // A search field being typed in keeps its focus and cursor in the new drawing.
    QString focusName;
    int cursor = 0;
    if (auto* focused = qobject_cast<QLineEdit*>(QApplication::focusWidget()); focused && isAncestorOf(focused)) {
        // The name is kept and not the pointer, because setWidget() below deletes the old content
        // and this field with it.
        focusName = focused->objectName();
        cursor = focused->cursorPosition();
    }

    // Reset before the build methods run, as they may place the failure line themselves.
    failureShown_ = false;
    auto* content = new QWidget;
    auto* page = new QVBoxLayout(content);
    page->setContentsMargins(24, 24, 24, 24);
    page->setSpacing(12);
    auto* mode = new QVBoxLayout;
    mode->setSpacing(12);
    page->addLayout(mode);
    switch (page_->mode()) {
    case ModelsPageMode::details: buildDetails(mode); break;
    case ModelsPageMode::downloads: buildDownloads(mode); break;
    case ModelsPageMode::catalogue: buildCatalogue(mode); break;
    }
    if (!failureShown_) addFailureLine(page);
    page->addStretch(1);
    scroll->setWidget(content);
    content_ = content;
    scroll->verticalScrollBar()->setValue(scrolled);
    if (!focusName.isEmpty()) {
        // The new drawing may be of another mode without this field; the focus is then not
        // restored.
        if (auto* field = content->findChild<QLineEdit*>(focusName)) {
            field->setFocus();
            field->setCursorPosition(cursor);
        }
    }
    // The dialogs are children of this widget, not of the content, so an open one survives the
    // swap above.
    showDialogs();
}

// Sets failureShown_ only when a line was really added.
void ModelsPageWidget::addFailureLine(QVBoxLayout* layout) {
    const auto failure = page_->failureLine();
    if (!failure) return;
    QLabel* line = selectableLabel(*failure, Tone::warning);
    line->setObjectName(QStringLiteral("hub.operation_failed"));
    layout->addWidget(line);
    failureShown_ = true;
}

// Returns the layout of the group's body for the caller to fill. The body is filled even while
// closed, so toggling only shows or hides it and needs no rebuild. Open ids live in openGroups_,
// which is how a group stays open in the next drawing.
QVBoxLayout* ModelsPageWidget::addCollapsible(QVBoxLayout* layout, const QString& id, const QString& title, int spacing) {
    const bool open = openGroups_.contains(id);
    auto* toggle = new QToolButton;
    toggle->setObjectName(id);
    toggle->setText(title);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    toggle->setAutoRaise(true);
    toggle->setCheckable(true);
    // Set before the connection below, so that restoring the state does not run the handler.
    toggle->setChecked(open);
    layout->addWidget(toggle);
    auto* body = new QWidget;
    body->setVisible(open);
    auto* inner = new QVBoxLayout(body);
    inner->setContentsMargins(16, spacing, 0, 0);
    inner->setSpacing(spacing);
    layout->addWidget(body);
    connect(toggle, &QToolButton::toggled, this, [this, id, toggle, body](bool checked) {
        if (checked) openGroups_.insert(id);
        else openGroups_.remove(id);
        toggle->setArrowType(checked ? Qt::DownArrow : Qt::RightArrow);
        body->setVisible(checked);
    });
    return inner;
}

// Draws the filters, the models, the resource groups and the storage section. Each control gets
// its value from the page's filter before its signal is connected, so drawing it reports no change
// back to the page.
void ModelsPageWidget::buildCatalogue(QVBoxLayout* layout) {
    const ModelCatalogueView view = page_->catalogue();
    const ModelsFilter& filter = page_->state().filter;
    layout->addWidget(label(view.currentLanguages, Tone::secondary));

    QLineEdit* search = searchField("hub.search", view.searchPlaceholder, filter.search);
    connect(search, &QLineEdit::textEdited, this, [this](const QString& text) { page_->setSearch(text.toStdString()); });
    layout->addWidget(search);

    QHBoxLayout* controls = row(layout);
    auto* category = new QComboBox;
    category->setObjectName(QStringLiteral("hub.category"));
    category->setAccessibleName(qtText(view.categoryLabel));
    for (const CatalogueChoice& choice : view.categories) {
        category->addItem(qtText(choice.title), qtText(choice.value));
        // The item just added is at count() - 1. If no value matches the filter, the box stays on
        // its first item.
        if (choice.value == filter.category) category->setCurrentIndex(category->count() - 1);
    }
    // activated comes only from the user's choice. The page receives the value stored with the
    // item, not its translated title.
    connect(category, &QComboBox::activated, this, [this, category](int index) {
        page_->setCategory(category->itemData(index).toString().toStdString());
    });
    controls->addWidget(category, 1);
    QPushButton* downloads = button(view.downloadsTitle, [this] { page_->setShowDownloads(true); });
    downloads->setObjectName(QStringLiteral("hub.downloads"));
    controls->addWidget(downloads);

    QHBoxLayout* checks = row(layout);
    auto* installedOnly = new QCheckBox(qtText(view.installedOnlyTitle));
    installedOnly->setChecked(filter.installedOnly);
    connect(installedOnly, &QCheckBox::toggled, this, [this](bool on) { page_->setInstalledOnly(on); });
    auto* compatibleOnly = new QCheckBox(qtText(view.compatibleOnlyTitle));
    compatibleOnly->setChecked(filter.compatibleOnly);
    connect(compatibleOnly, &QCheckBox::toggled, this, [this](bool on) { page_->setCompatibleOnly(on); });
    checks->addWidget(installedOnly);
    checks->addWidget(compatibleOnly);
    checks->addStretch(1);

    auto* list = new QVBoxLayout;
    list->setSpacing(14);
    list->setContentsMargins(0, 0, 4, 0);
    layout->addLayout(list);
    for (const CatalogueRow& entry : view.rows) {
        auto* rowLayout = new QVBoxLayout;
        rowLayout->setSpacing(6);
        list->addLayout(rowLayout);
        QHBoxLayout* titleRow = row(rowLayout);
        titleRow->addWidget(heading(entry.title, QFont::Medium), 1);
        titleRow->addSpacing(4);
        QPushButton* details = button(entry.detailsTitle, [this, model = entry.model] { page_->openDetails(model); });
        details->setObjectName(qtText("hub.details." + entry.model.name()));
        titleRow->addWidget(details);
        rowLayout->addWidget(label(entry.stateLine, Tone::secondary));
        QLabel* languages = label(entry.languages, Tone::secondary);
        // Limits the languages to two lines: with a line spacing of 17 the height is at most 17 *
        // 2 + 2 = 36.
        languages->setMaximumHeight(languages->fontMetrics().lineSpacing() * 2 + 2);
        rowLayout->addWidget(languages);
        if (entry.warning) rowLayout->addWidget(label("\u26A0 " + *entry.warning, Tone::warning));
        if (entry.job) {
            auto* job = new QVBoxLayout;
            job->setSpacing(4);
            rowLayout->addLayout(job);
            addJobStatus(job, *entry.job);
        }
        list->addWidget(divider());
    }
    // The optional entry is both title and switch: without it the group is not drawn.
    if (view.speechEntry) buildSpeechResources(addCollapsible(list, QStringLiteral("models.speech"), qtText(*view.speechEntry), 8));
    if (view.translationEntry) {
        buildTranslationResources(addCollapsible(list, QStringLiteral("models.translation"), qtText(*view.translationEntry), 8));
        list->addWidget(label(view.onlineService, Tone::secondary));
    }

    layout->addWidget(divider());
    QHBoxLayout* storage = row(layout);
    storage->addWidget(label(view.managedSize, Tone::normal, true, false));
    storage->addStretch(1);
    QPushButton* storageButton = button(view.storageTitle, [this] { page_->openStorage(); });
    storageButton->setToolTip(qtText(view.storageHelp));
    storage->addWidget(storageButton);

    QVBoxLayout* cache = addCollapsible(layout, QStringLiteral("models.cache"), qtText(view.cacheTitle), 6);
    cache->addWidget(selectableLabel(view.cachePath));
    QPushButton* choose = button(view.chooseCacheTitle, [this, prompt = qtText(view.chooseCachePrompt)] {
        chooseCacheFolder(prompt);
    });
    choose->setObjectName(QStringLiteral("hub.choose_cache"));
    cache->addWidget(choose, 0, Qt::AlignLeft);
    cache->addWidget(label(view.cacheNote, Tone::secondary));
}

// open() returns at once and the answer comes with `finished`. Each ending is reported to the
// page, a cancelled or empty choice as nullopt.
void ModelsPageWidget::chooseCacheFolder(const QString& prompt) {
    auto* dialog = new QFileDialog(this);
    dialog->setObjectName(QStringLiteral("models.cache_chooser"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, prompt);
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        const QStringList chosen = dialog->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty())
            page_->chooseCacheFolder(std::filesystem::path(chosen.front().toStdString()));
        else
            page_->chooseCacheFolder(std::nullopt);
    });
    dialog->open();
}

// Matches the two message boxes to the page's confirmations after each rebuild: opens one that is
// asked for and closes one no longer wanted. The QPointers turn null when a box is deleted, which
// makes room for the next.
void ModelsPageWidget::showDialogs() {
    const auto present = [this](QPointer<QMessageBox>& dialog, const std::optional<ModelsPageConfirmation>& confirmation,
                                const char* name, std::function<void()> confirm, std::function<void()> close) {
        if (!confirmation) {
            // The box ends without its confirm button, so the handler below still runs `close`,
            // although the confirmation is already gone.
            if (dialog) dialog->close();
            return;
        }
        // An open box is left alone and keeps the texts it was opened with.
        if (dialog) return;
        dialog = new QMessageBox(this);
        dialog->setObjectName(QString::fromUtf8(name));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setIcon(QMessageBox::Warning);
        dialog->setText(qtText(confirmation->title));
        if (confirmation->message) dialog->setInformativeText(qtText(*confirmation->message));
        QPushButton* yes = dialog->addButton(qtText(confirmation->confirmTitle), QMessageBox::DestructiveRole);
        dialog->addButton(qtText(confirmation->cancelTitle), QMessageBox::RejectRole);
        // `dialog` refers to a member that may have changed by then, so the handler captures the
        // pointer to this very box. Every ending but the confirm button, Escape included, runs
        // `close`.
        connect(dialog, &QMessageBox::finished, this, [dialog = dialog.data(), yes, confirm, close] {
            if (dialog->clickedButton() == yes) confirm();
            else close();
        });
        dialog->open();
    };
    present(deletionDialog_, page_->deletionConfirmation(), "models.delete_dialog", [this] { page_->confirmDeletion(); },
            [this] { page_->closeDeletion(); });
    present(discardDialog_, page_->discardConfirmation(), "models.discard_dialog", [this] { page_->confirmDiscard(); },
            [this] { page_->closeDiscard(); });
}

} // namespace TavikDesktop
