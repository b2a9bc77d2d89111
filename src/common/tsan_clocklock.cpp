// ThreadSanitizer builds only. libstdc++ 12 waits for a std::timed_mutex with pthread_mutex_clocklock, which
// g++ 12's ThreadSanitizer does not intercept: it then sees the unlock of a lock it never saw taken and
// reports a false "unlock of an unlocked mutex". This definition takes the call over and waits with
// pthread_mutex_timedlock, which it does intercept, converting the deadline to the real-time clock.
#if defined(__SANITIZE_THREAD__)

#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* abstime) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, abstime);
  constexpr long long kNanos = 1'000'000'000;
  timespec now_clock{};
  timespec now_real{};
  clock_gettime(clock, &now_clock);
  clock_gettime(CLOCK_REALTIME, &now_real);
  long long left = (static_cast<long long>(abstime->tv_sec) - now_clock.tv_sec) * kNanos +
                   (abstime->tv_nsec - now_clock.tv_nsec);
  if (left < 0) left = 0;
  const long long at = static_cast<long long>(now_real.tv_sec) * kNanos + now_real.tv_nsec + left;
  const timespec real_deadline{static_cast<time_t>(at / kNanos), static_cast<long>(at % kNanos)};
  return pthread_mutex_timedlock(mutex, &real_deadline);
}

#endif
