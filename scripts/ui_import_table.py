#!/usr/bin/env python3
# Prints which folders of ui/ import which, and how many imports each pair has.
import os,re,sys,collections
os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)),'..','ui'))
dirs=sorted(d for d in os.listdir('.') if os.path.isdir(d) and d not in ('node_modules','dist','public','tests','bench','coverage'))
pairs=collections.Counter()
rx=re.compile(r'''(?:import|export)[^'"]*?from\s+['"](\.[^'"]+)['"]|import\(\s*['"](\.[^'"]+)['"]''')
for d in dirs:
  for dp,_,fs in os.walk(d):
    for f in fs:
      if not f.endswith(('.ts','.tsx')): continue
      p=os.path.join(dp,f); s=open(p).read()
      for m in rx.finditer(s):
        t=m.group(1) or m.group(2)
        tp=os.path.normpath(os.path.join(dp,t)).split(os.sep)[0]
        if tp in dirs and tp!=d: pairs[(d,tp)]+=1
print(len(pairs),'pairs')
for (a,b),n in sorted(pairs.items()): print(f'{a:9} -> {b:9} {n}')
