// The main layout, fetched once a vault is open: the start-up and vault screens need none
// of it (note list, sidebar, editor).

import { Suspense, lazy, type ComponentProps } from 'react';
import type { MainLayout as Layout } from './MainLayout';

const View = lazy(() => import('./MainLayout').then((m) => ({ default: m.MainLayout })));

export function MainLayout(props: ComponentProps<typeof Layout>) {
  return (
    <Suspense fallback={null}>
      <View {...props} />
    </Suspense>
  );
}
