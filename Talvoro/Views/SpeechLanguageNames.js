.pragma library

// The speech languages by raw value, in their fixed order: the display name and the language of
// the translation facility ("" for automatic).
const all = [
    { raw: "auto", name: QT_TR_NOOP("Automatic"), locale: "" },
    { raw: "english", name: QT_TR_NOOP("English"), locale: "en" },
    { raw: "french", name: QT_TR_NOOP("French"), locale: "fr" },
    { raw: "spanish", name: QT_TR_NOOP("Spanish"), locale: "es" },
    { raw: "japanese", name: QT_TR_NOOP("Japanese"), locale: "ja" },
    { raw: "chinese", name: QT_TR_NOOP("Chinese"), locale: "zh-Hans" },
    { raw: "korean", name: QT_TR_NOOP("Korean"), locale: "ko" },
    { raw: "german", name: QT_TR_NOOP("German"), locale: "de" },
    { raw: "italian", name: QT_TR_NOOP("Italian"), locale: "it" },
    { raw: "portuguese", name: QT_TR_NOOP("Portuguese"), locale: "pt" },
    { raw: "russian", name: QT_TR_NOOP("Russian"), locale: "ru" }
]

function entry(raw) {
    return all.find(language => language.raw === raw)
}

// The display name of a raw value, through the string tables at each call.
function displayName(raw) {
    const language = entry(raw)
    return language ? qsTr(language.name) : ""
}

function localeLanguage(raw) {
    const language = entry(raw)
    return language ? language.locale : ""
}

// "auto" or a text that names no speech language.
function isAutomatic(raw) {
    return raw === "auto" || entry(raw) === undefined
}
