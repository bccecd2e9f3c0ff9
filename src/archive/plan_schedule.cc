#include "archive/plan_schedule.h"

#include <cctype>
#include <memory>

#include "cron/local_zone.h"
#include "cron/parse.h"

namespace zolvex::archive {
namespace {

using cron::Civil;

enum class Period { kDay, kWeek, kMonth };

std::int64_t ToSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The instant a local civil time names: the first pass of a repeated hour, the first instant
// after a skipped one.
TimePoint Instant(const Civil& civil) {
  return TimePoint(std::chrono::seconds(cron::Resolve(cron::CivilSeconds(civil)).first));
}

Civil LocalCivil(TimePoint t) {
  return cron::CivilFromSeconds(cron::LocalCivilSeconds(ToSeconds(t)));
}

// Every `n` periods at the time of day, on the period's day; the first fire time is fixed when
// the schedule is built and the later ones are whole periods after it.
class PeriodSchedule final : public cron::Schedule {
 public:
  PeriodSchedule(Period period, int n, int day, TimeOfDay time, TimePoint now)
      : period_(period), n_(n), day_(day), time_(time) {
    Civil at = LocalCivil(now);
    if (period_ == Period::kMonth) {
      // The first month whose day is still ahead.
      first_ = at.year * 12 + (at.month - 1);
      if (Instant(MonthCivil(first_)) <= now) ++first_;
      return;
    }
    first_ = cron::DaysFromCivil(at.year, at.month, at.day);
    if (period_ == Period::kWeek) {
      // Days since 1970-01-01, a Thursday (weekday 4).
      int weekday = static_cast<int>(((first_ + 4) % 7 + 7) % 7);
      first_ += (day_ - weekday + 7) % 7;
      if (Instant(DayCivil(first_)) <= now) first_ += 7;
    } else if (Instant(DayCivil(first_)) <= now) {
      ++first_;
    }
  }

  std::optional<TimePoint> Next(TimePoint after) const override {
    const std::int64_t step = period_ == Period::kWeek ? 7LL * n_ : n_;
    Civil at = LocalCivil(after);
    std::int64_t unit = period_ == Period::kMonth ? at.year * 12 + (at.month - 1)
                                                  : cron::DaysFromCivil(at.year, at.month, at.day);
    std::int64_t k = unit <= first_ ? 0 : (unit - first_ + step - 1) / step;
    // The period that holds `after` may have fired already; the next one then follows. A
    // clock change can move one more.
    for (int tries = 0; tries < 4; ++tries, ++k) {
      TimePoint t = Instant(UnitCivil(first_ + k * step));
      if (t > after) return t;
    }
    return std::nullopt;
  }

 private:
  cron::Civil UnitCivil(std::int64_t unit) const {
    return period_ == Period::kMonth ? MonthCivil(unit) : DayCivil(unit);
  }
  cron::Civil DayCivil(std::int64_t days) const {
    cron::Civil c = cron::CivilFromSeconds(days * 86400);
    c.hour = time_.hour;
    c.minute = time_.minute;
    c.second = time_.second;
    return c;
  }
  cron::Civil MonthCivil(std::int64_t months) const {
    cron::Civil c;
    c.year = static_cast<int>(months / 12);
    c.month = static_cast<int>(months % 12) + 1;
    c.day = day_;
    c.hour = time_.hour;
    c.minute = time_.minute;
    c.second = time_.second;
    return c;
  }

  Period period_;
  int n_;
  int day_;  // weekday (week) or day of the month (month)
  TimeOfDay time_;
  std::int64_t first_ = 0;  // days since the epoch, or months since year 0
};

bool TwoDigits(std::string_view s) {
  return s.size() == 2 && std::isdigit(static_cast<unsigned char>(s[0])) &&
         std::isdigit(static_cast<unsigned char>(s[1]));
}

}  // namespace

Result<TimeOfDay> ParseHms(std::string_view text) {
  auto bad = [text] { return Fail(Errorf("时间格式错误: \"{}\"", text)); };
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return bad();
  std::string_view hour = text.substr(0, colon);
  for (char c : hour) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return bad();
  }
  std::string_view rest = text.substr(colon + 1);
  TimeOfDay out;
  out.hour = std::stoi(std::string(hour));
  if (rest.size() == 2) {
    if (!TwoDigits(rest)) return bad();
    out.minute = std::stoi(std::string(rest));
  } else if (rest.size() == 5 && rest[2] == ':') {
    if (!TwoDigits(rest.substr(0, 2)) || !TwoDigits(rest.substr(3))) return bad();
    out.minute = std::stoi(std::string(rest.substr(0, 2)));
    out.second = std::stoi(std::string(rest.substr(3)));
  } else {
    return bad();
  }
  if (out.hour > 23 || out.minute > 59 || out.second > 59) return bad();
  return out;
}

Result<cron::SchedulePtr> PlanSchedule(const CycleConfig& plan, TimePoint now) {
  const std::string& type = plan.cycle_type;
  if (type == "year") {
    auto expression = ToCronExp(plan.time_config, type);
    if (!expression) return Fail(expression.error());
    return cron::ParseStandard(*expression);
  }
  Period period;
  int day = 0;
  if (type == "day") {
    period = Period::kDay;
  } else if (type == "week") {
    period = Period::kWeek;
    day = plan.time_config.time_week;
  } else if (type == "month") {
    period = Period::kMonth;
    day = plan.time_config.day;
  } else {
    return Fail(Errorf("不支持的周期类型: {}", type));
  }
  auto time = ParseHms(plan.time_config.hms);
  if (!time) return Fail(time.error());
  if (plan.cycle <= 0 || plan.cycle > 100000) return Fail(Errorf("周期超出范围: {}", plan.cycle));
  return std::make_shared<PeriodSchedule>(period, static_cast<int>(plan.cycle), day, *time, now);
}

}  // namespace zolvex::archive
