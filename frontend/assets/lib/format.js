// Times as the screens write them, in Japanese form whatever the engine's language.

// A run's duration: hours and minutes only when there are any.
export function formatElapsed(ms) {
    const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const rest = s % 60;
    const two = (n) => String(n).padStart(2, '0');
    if (h > 0) {
        return `${h}時間${two(m)}分${two(rest)}秒`;
    }
    if (m > 0) {
        return `${m}分${two(rest)}秒`;
    }
    return `${rest}秒`;
}

function twoDigits(n) {
    return String(n).padStart(2, '0');
}

// Local date and time in Japanese form ("2026/12/16 09:00"), whatever the engine's language.
export function formatDateTime(ms) {
    const d = new Date(ms);
    return `${d.getFullYear()}/${twoDigits(d.getMonth() + 1)}/${twoDigits(d.getDate())} ` +
        `${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}`;
}

// The time of day of `ms`, with the date when it is not the day of `dayMs`.
export function formatTimeOnDay(ms, dayMs) {
    const time = new Date(ms);
    const day = new Date(dayMs);
    const sameDay = time.getFullYear() === day.getFullYear() && time.getMonth() === day.getMonth() &&
        time.getDate() === day.getDate();
    return sameDay ? `${twoDigits(time.getHours())}:${twoDigits(time.getMinutes())}` : formatDateTime(ms);
}

// The end of the wait before the HiNotes work: the time of day, with the date when it is not today.
export function formatWaitEnd(ms, nowMs) {
    return formatTimeOnDay(ms, nowMs);
}
