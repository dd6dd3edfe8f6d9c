// The models page's details, downloads list, job blocks and language resources as widgets.

#include <QLineEdit>
#include <QProgressBar>
#include <QVBoxLayout>

#include <cmath>

#include "models/ModelsPageWidget.hpp"
#include "models/ModelsPageWidgetParts.hpp"
#include "common/WidgetText.hpp"

namespace TavikDesktop {

using namespace modelsPageParts;

// For places where progress and retry lines may stand directly together. The details page calls
// the two halves itself, to put its buttons between them.
void ModelsPageWidget::addJobStatus(QVBoxLayout* layout, const JobStatusView& status) {
    addJobProgress(layout, status);
    addJobRetry(layout, status);
}

// Adds the phase with the byte count at the right end of its line, then the bar. With neither a
// progress value nor `keepRoom` there is no bar; with `keepRoom` alone the bar is made but hidden,
// and still takes up its height.
void ModelsPageWidget::addJobProgress(QVBoxLayout* layout, const JobStatusView& status, bool keepRoom) {
    QHBoxLayout* phase = row(layout);
    phase->addWidget(label(status.phase, Tone::normal, true, false));
    phase->addStretch(1);
    if (status.bytes) {
        QLabel* bytes = label(*status.bytes, Tone::normal, true, false);
        QFont font = bytes->font();
        // The style hint lets Qt choose another fixed-width face if the named family is not found.
        // Digits of equal width keep the count steady as it changes.
        font.setStyleHint(QFont::Monospace);
        font.setFamily(QStringLiteral("monospace"));
        bytes->setFont(font);
        phase->addWidget(bytes);
    }
    if (!status.progress && !keepRoom) return;
    // Qt's bar counts in int: per mille of the bar's total.
    auto* bar = new QProgressBar;
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    // A total of zero or less gives the fraction 0 instead of a division by zero. A fraction of
    // 0.25 puts the bar at 250 of 1000.
    const double fraction = status.progress && status.progressTotal > 0 ? *status.progress / status.progressTotal : 0;
    bar->setValue(static_cast<int>(std::lround(fraction * 1000)));
    // Until the total is known the bar's room is kept, so that what follows does not move.
    QSizePolicy policy = bar->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    bar->setSizePolicy(policy);
    bar->setVisible(status.progress.has_value());
    layout->addWidget(bar);
}

void ModelsPageWidget::addJobRetry(QVBoxLayout* layout, const JobStatusView& status) {
    // The attempt and its time are shown as a pair; if either is missing, no line is drawn.
    if (!status.retryAttempt || !status.retryTime) return;
    QHBoxLayout* retry = row(layout);
    retry->addWidget(label(*status.retryAttempt, Tone::secondary, true, false));
    retry->addWidget(label(*status.retryTime, Tone::secondary, true, false));
    retry->addStretch(1);
}

void ModelsPageWidget::addJobActions(QBoxLayout* layout, const std::string& id, const std::vector<JobActionButton>& actions) {
    for (const JobActionButton& action : actions) {
        // The id and the action are captured by value, because the view they come from is gone by
        // the time the button is pressed.
        QPushButton* pressed = button(action.title, [this, id, which = action.action] { page_->runJobAction(id, which); });
        // Job "abc" with an action of value 2 gives the name "job.abc.2", so buttons of several
        // jobs in the downloads list stay distinct.
        pressed->setObjectName(qtText("job." + id + "." + std::to_string(static_cast<int>(action.action))));
        layout->addWidget(pressed);
    }
}

// Draws one model from a single view taken at the start; without a view it adds nothing. The end
// of the page is either the job's progress and buttons or the model's own actions, not both.
void ModelsPageWidget::buildDetails(QVBoxLayout* layout) {
    const auto maybeView = page_->details();
    if (!maybeView) return;
    const ModelDetailsView& view = *maybeView;
    QPushButton* back = button(view.backTitle, [this] { page_->closeDetails(); });
    back->setObjectName(QStringLiteral("hub.back"));
    layout->addWidget(back, 0, Qt::AlignLeft);
    layout->addWidget(heading(view.title, QFont::DemiBold));
    layout->addWidget(label(view.state, Tone::secondary, false));
    if (!view.repository.empty()) { // none for a model whose hosting is not set here
        QLabel* link = label(view.repository);
        link->setTextFormat(Qt::RichText);
        // Address and text are put into HTML, so both are escaped: a quote or an angle bracket in
        // them would otherwise break the markup.
        link->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                          .arg(qtText(view.repositoryAddress).toHtmlEscaped(), qtText(view.repository).toHtmlEscaped()));
        // Without this a click would only emit linkActivated, which nothing here listens to.
        link->setOpenExternalLinks(true);
        layout->addWidget(link);
    }
    // The reveal button depends on the size: a model without one gets neither the text nor the
    // button.
    if (view.size) {
        QHBoxLayout* reveal = row(layout);
        reveal->addWidget(label(*view.size));
        reveal->addStretch(1);
        reveal->addWidget(button(view.revealTitle, [this] { page_->revealModel(); }));
    }
    if (view.warning) layout->addWidget(label("\u26A0 " + *view.warning, Tone::warning, false));
    if (view.dependencies) layout->addWidget(label(*view.dependencies, Tone::secondary));
    layout->addWidget(heading(view.languagesHeading, QFont::Medium));
    if (view.noLocale) {
        layout->addWidget(label(*view.noLocale, Tone::secondary, false));
    } else {
        // Each rebuild makes a new field, so its text comes from the page's state. The object name
        // is what rebuild() uses to give focus and cursor back to the new field.
        auto* search = new QLineEdit(qtText(page_->state().localeSearch));
        search->setObjectName(QStringLiteral("hub.search_languages"));
        search->setPlaceholderText(qtText(view.languageSearchPlaceholder));
        search->setClearButtonEnabled(true);
        // textEdited reports only the user's own editing, so text set by code does not come back
        // to the page as a new search.
        connect(search, &QLineEdit::textEdited, this, [this](const QString& text) { page_->setLocaleSearch(text.toStdString()); });
        layout->addWidget(search);
        for (const std::string& note : view.languageNotes) layout->addWidget(label(note, Tone::secondary));
        auto* list = new QVBoxLayout;
        list->setSpacing(8);
        list->setContentsMargins(0, 0, 4, 0);
        layout->addLayout(list);
        for (const LanguageRowView& language : view.languages) {
            QHBoxLayout* entry = row(list);
            entry->addWidget(label(language.name, Tone::normal, false, false));
            entry->addWidget(label(language.code, Tone::secondary, true, false));
            entry->addStretch(1);
            if (!language.mark.empty())
                entry->addWidget(label(language.mark, language.supported ? Tone::secondary : Tone::warning, true, false));
        }
    }
    // Both the job and its status are needed here. The branch returns at its end, so while a job
    // is shown the model's own actions and note are left out.
    if (view.job && view.jobStatus) {
        // The buttons come straight after the progress, whose room is kept: a retry's lines and its
        // reason, which come and go as the download goes on, follow them and move nothing above.
        auto* status = new QVBoxLayout;
        status->setSpacing(4);
        layout->addLayout(status);
        addJobProgress(status, *view.jobStatus, true);
        QHBoxLayout* actions = row(layout);
        addJobActions(actions, view.job->id, view.jobActions);
        actions->addStretch(1);
        auto* retry = new QVBoxLayout;
        retry->setSpacing(4);
        layout->addLayout(retry);
        addJobRetry(retry, *view.jobStatus);
        if (view.jobDetail) retry->addWidget(selectableLabel(*view.jobDetail));
        return;
    }
    QHBoxLayout* actions = row(layout);
    for (const ModelActionButton& action : view.actions) {
        // The stretch pushes the remove button to the right end of the row, apart from the actions
        // before it.
        if (action.action == ModelAction::remove) actions->addStretch(1);
        QPushButton* pressed = button(action.title, [this, which = action.action] { page_->runModelAction(which); },
                                      action.enabled);
        // The name carries the enum's number, so reordering ModelAction's values changes the
        // buttons' names.
        pressed->setObjectName(qtText("model.action." + std::to_string(static_cast<int>(action.action))));
        actions->addWidget(pressed);
    }
    // When remove comes last, its own stretch already fills the row; otherwise one is added here
    // to keep the buttons on the left. The check for an empty list must come first, as back()
    // needs an element.
    if (view.actions.empty() || view.actions.back().action != ModelAction::remove) actions->addStretch(1);
    if (view.note) layout->addWidget(label(*view.note, Tone::secondary));
}

// Draws one block for each job, in the view's order, closed by a divider. Here, unlike on the
// details page, the retry lines and the reason stand above the buttons.
void ModelsPageWidget::buildDownloads(QVBoxLayout* layout) {
    const DownloadsListView view = page_->downloads();
    QPushButton* back = button(view.backTitle, [this] { page_->setShowDownloads(false); });
    // The details page uses the same name for its back button; rebuild() draws only one mode at a
    // time, so the content holds just one of them.
    back->setObjectName(QStringLiteral("hub.back"));
    layout->addWidget(back, 0, Qt::AlignLeft);
    if (view.empty) layout->addWidget(label(*view.empty, Tone::secondary, false));
    auto* rows = new QVBoxLayout;
    rows->setSpacing(16);
    layout->addLayout(rows);
    for (const JobRowView& job : view.rows) {
        rows->addWidget(heading(job.title, QFont::Medium));
        auto* status = new QVBoxLayout;
        status->setSpacing(4);
        rows->addLayout(status);
        addJobStatus(status, job.status);
        if (job.detail) rows->addWidget(selectableLabel(*job.detail));
        QHBoxLayout* actions = row(rows);
        addJobActions(actions, job.id, job.actions);
        actions->addStretch(1);
        rows->addWidget(divider());
    }
    layout->addWidget(label(view.lifetimeNote, Tone::secondary));
}

// Shared by the speech and translation groups. The page's call takes no argument, so the button
// does not say which preparation is meant.
QPushButton* ModelsPageWidget::cancelButton(const ResourceButton& cancel) {
    QPushButton* pressed = button(cancel.title, [this] { page_->cancelPreparation(); }, cancel.enabled);
    pressed->setObjectName(QStringLiteral("hub.cancel_preparation"));
    return pressed;
}

// The rows only report each resource's state. One button below them prepares speech as a whole,
// with the Cancel next to it while the view offers one.
void ModelsPageWidget::buildSpeechResources(QVBoxLayout* layout) {
    const SpeechResourcesView view = page_->speechResources();
    for (const ResourceRowView& resource : view.rows) {
        QHBoxLayout* entry = row(layout);
        entry->addWidget(label(resource.label, Tone::normal, true, false));
        entry->addStretch(1);
        if (resource.state) entry->addWidget(label(*resource.state, Tone::secondary, true, false));
    }
    QHBoxLayout* buttons = row(layout);
    QPushButton* prepare = button(view.prepare.title, [this] { page_->prepareSpeech(); }, view.prepare.enabled);
    prepare->setObjectName(QStringLiteral("hub.prepare_languages"));
    buttons->addWidget(prepare);
    if (view.cancel) buttons->addWidget(cancelButton(*view.cancel));
    buttons->addStretch(1);
    // This id is the key under which addCollapsible() remembers whether the group is open, so it
    // must stay the same between rebuilds and differ from the other groups' ids.
    QVBoxLayout* all = addCollapsible(layout, QStringLiteral("models.speech.all"), qtText(view.allLanguagesTitle), 4);
    all->addWidget(selectableLabel(view.allLanguages, Tone::normal));
}

// Draws a row for each pair: its button if it has one, else its state, else the label alone. A
// failure drawn under its pair sets failureShown_, which stops rebuild() from repeating it at the
// end of the page.
void ModelsPageWidget::buildTranslationResources(QVBoxLayout* layout) {
    const TranslationResourcesView view = page_->translationResources();
    // The Cancel sits in the row of the pair being prepared: coming and going, it moves no row.
    const std::optional<std::string>& preparing = page_->state().preparingPair;
    // Set once the Cancel has found its row, so that at most one is drawn even if two rows had the
    // same locale.
    bool cancelShown = false;
    for (const ResourceRowView& resource : view.rows) {
        QHBoxLayout* entry = row(layout);
        entry->addWidget(label(resource.label, Tone::normal, true, false));
        entry->addStretch(1);
        if (resource.button) {
            // The locale is copied into the handler, since `view` ends with this method while the
            // button lives on.
            QPushButton* prepare = button(resource.button->title, [this, source = resource.locale] {
                page_->preparePair(source);
            }, resource.button->enabled);
            prepare->setObjectName(qtText("hub.prepare." + resource.locale));
            // Before the pair's button, which stays where the pointer pressed it.
            if (view.cancel && !cancelShown && preparing == resource.locale) {
                // An empty `preparing` equals no locale, so this is reached only while a pair is
                // named.
                entry->addWidget(cancelButton(*view.cancel));
                cancelShown = true;
            }
            entry->addWidget(prepare);
        } else if (resource.state) {
            entry->addWidget(label(*resource.state, Tone::secondary, true, false));
        }
        // A refused preparation says why under its pair, where it was asked for.
        if (page_->state().operationError && page_->state().failedPair == resource.locale) addFailureLine(layout);
    }
    // If no pair is named, or its row is missing or has no button, the loop placed no Cancel; it
    // then gets a line of its own, so that the preparation can still be stopped.
    if (view.cancel && !cancelShown) layout->addWidget(cancelButton(*view.cancel), 0, Qt::AlignRight);
    QVBoxLayout* all = addCollapsible(layout, QStringLiteral("models.translation.all"), qtText(view.allLanguagesTitle), 4);
    all->addWidget(selectableLabel(view.allLanguages, Tone::normal));
    layout->addWidget(label(view.note, Tone::secondary));
}

} // namespace TavikDesktop
